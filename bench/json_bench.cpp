// Parsing objects of many members against arrays of as many elements, the baseline: per-member
// cost must stay near the per-element cost as the count grows, not rise with it.

#include <benchmark/benchmark.h>

#include <string>

#include "base/plat/JsonReader.h"

namespace {

std::string document(int count, bool object) {
  std::string text = object ? "{" : "[";
  for (int i = 0; i < count; ++i) {
    if (i)
      text += ',';
    if (object)
      text += "\"member" + std::to_string(i) + "\":";
    text += "\"value" + std::to_string(i) + "\"";
  }
  text += object ? "}" : "]";
  return text;
}

void parseEach(benchmark::State& state, bool object) {
  int count = static_cast<int>(state.range(0));
  std::string text = document(count, object);
  for (auto _ : state) {
    plat::JsonReader reader(text.data(), static_cast<int>(text.size()), true);
    benchmark::DoNotOptimize(plat::parseJson(reader, nullptr));
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_jsonArrayBaseline(benchmark::State& state) {
  parseEach(state, false);
}
BENCHMARK(BM_jsonArrayBaseline)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_jsonObject(benchmark::State& state) {
  parseEach(state, true);
}
BENCHMARK(BM_jsonObject)->Arg(1000)->Arg(10000)->Arg(100000);

} // namespace
