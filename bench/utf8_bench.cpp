// UTF-8 validation against a plain strlen over the same text, as the baseline of one pass.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "base/plat/utf8.h"

namespace {

// Mixes sequences of one to four bytes. Whole sentences are appended until 64 KiB is reached, so
// the text may run slightly over but never ends inside a sequence.
std::string sampleText() {
  std::string text;
  while (text.size() < 64 * 1024)
    text += "plain ASCII, caf\xc3\xa9, \xe2\x82\xac 20, snow \xe2\x98\x83, \xf0\x9f\x98\x80; ";
  return text;
}

void BM_strlenBaseline(benchmark::State& state) {
  std::string text = sampleText();
  for (auto _ : state)
    benchmark::DoNotOptimize(strlen(text.c_str()));
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_strlenBaseline);

// The sample is well-formed, so there is no bad byte at which a check could stop early, and
// counting the full size as processed is fair.
void BM_isValidUtf8(benchmark::State& state) {
  std::string text = sampleText();
  for (auto _ : state)
    benchmark::DoNotOptimize(plat::isValidUtf8(text.c_str(), nullptr));
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_isValidUtf8);

// Measures text that needs no repair, the -1 and null arguments being the same on each pass.
void BM_sanitiseUtf8(benchmark::State& state) {
  std::string text = sampleText();
  for (auto _ : state)
    benchmark::DoNotOptimize(plat::sanitiseUtf8(text.c_str(), nullptr, -1));
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_sanitiseUtf8);

} // namespace
