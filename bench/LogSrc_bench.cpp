// Cost of a log call: a line whose level no destination takes, against an empty loop step as the
// baseline, and a line written to a destination that discards it.

#include <benchmark/benchmark.h>

#include "base/plat/LogDest.h"
#include "base/plat/LogSrc.h"

namespace {

struct DiscardingDest : plat::LogDest {
  DiscardingDest() : plat::LogDest("benchdiscard") {}
  void write(int, const char*, const char* text) override { benchmark::DoNotOptimize(text); }
};

plat::LogSrc vlog("LogBench");

void setUp() {
  static DiscardingDest dest;
  plat::setLogSpecOverride("LogBench:benchdiscard:30");
  plat::finishEarlyLogging();
}

void BM_emptyLoopBaseline(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(i);
    ++i;
  }
}
BENCHMARK(BM_emptyLoopBaseline);

void BM_filteredLine(benchmark::State& state) {
  setUp();
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(i);
    vlog.debug("value %d of %s", i, "something");
    ++i;
  }
}
BENCHMARK(BM_filteredLine);

void BM_emittedLine(benchmark::State& state) {
  setUp();
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(i);
    vlog.info("value %d of %s", i, "something");
    ++i;
  }
}
BENCHMARK(BM_emittedLine);

} // namespace
