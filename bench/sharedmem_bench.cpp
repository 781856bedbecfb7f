// Shared-memory blocks: making one (which happens at every resolution change) against an
// anonymous mapping of the same size as the baseline, and writing a frame into a mapped block
// against writing it into ordinary memory, which shows that a frame costs no system call.

#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/plat/AppInfo.h"
#include "base/plat/unix/SharedMemPosix.h"
#include "base/plat/unix/SharedMemSysV.h"
#include "base/plat/unix/osutil.h"

namespace {

// Markers go to a temporary directory of this run, removed at exit.
struct BenchIdentity {
  BenchIdentity() {
    pathComp = "qivbench" + std::to_string(getpid());
    os::AppInfo::set("qivbench", "Tarnwick", pathComp.c_str(), nullptr, nullptr);
    dir = os::getUserTempDir().str();
  }
  ~BenchIdentity() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::string pathComp, dir;
};
BenchIdentity identity;

constexpr int MiB = 1 << 20;

void BM_anonymousMappingBaseline(benchmark::State& state) {
  size_t size = state.range(0) * MiB;
  for (auto _ : state) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    benchmark::DoNotOptimize(p);
    munmap(p, size);
  }
}
BENCHMARK(BM_anonymousMappingBaseline)->Arg(8)->Arg(32);

void BM_createPosix(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(plat::SharedMemPosix::create(state.range(0) * MiB));
}
BENCHMARK(BM_createPosix)->Arg(8)->Arg(32);

void BM_createSysV(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(std::make_unique<plat::SharedMemSysV>(state.range(0) * MiB, nullptr));
}
BENCHMARK(BM_createSysV)->Arg(8)->Arg(32);

// One 1920x1080x32 frame.
constexpr int frameBytes = 1920 * 1080 * 4;

void BM_frameIntoHeapBaseline(benchmark::State& state) {
  std::vector<char> source(frameBytes, 's'), target(frameBytes);
  for (auto _ : state) {
    memcpy(target.data(), source.data(), frameBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * frameBytes);
}
BENCHMARK(BM_frameIntoHeapBaseline);

void BM_frameIntoPosixBlock(benchmark::State& state) {
  std::vector<char> source(frameBytes, 's');
  plat::SharedMemPosix block(frameBytes);
  for (auto _ : state) {
    memcpy(block.data, source.data(), frameBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * frameBytes);
}
BENCHMARK(BM_frameIntoPosixBlock);

void BM_frameIntoSysVSegment(benchmark::State& state) {
  std::vector<char> source(frameBytes, 's');
  plat::SharedMemSysV segment(frameBytes, nullptr);
  for (auto _ : state) {
    memcpy(segment.data, source.data(), frameBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * frameBytes);
}
BENCHMARK(BM_frameIntoSysVSegment);

} // namespace
