// The frame comparer over whole frames, each beside its baseline in the same run: an unchanged
// frame beside one memcmp of the two frames, a fully changed frame beside one memcpy of it, and
// a frame with 1% of its 16 x 16 tiles changed. Ratios within one run are what counts.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>

#include "base/rfb/PixelBuffer.h"
#include "base/rfb/PixelBufferComparer.h"

namespace {

using rfb::ManagedPixelBuffer;
using rfb::PixelBufferComparer;
using rfb::PixelFormat;
using rfb::Rect;
using rfb::Region;
using rfb::UpdateInfo;

std::unique_ptr<ManagedPixelBuffer> randomFrame(int w, int h) {
  auto pb = std::make_unique<ManagedPixelBuffer>(PixelFormat::rgb888(), Rect(0, 0, w, h));
  std::mt19937 rng(1);
  uint32_t* p = reinterpret_cast<uint32_t*>(pb->getPixelsRW(pb->getRect(), nullptr));
  for (size_t i = 0; i < pb->sizeBytes() / 4; ++i)
    p[i] = rng();
  return pb;
}

std::unique_ptr<ManagedPixelBuffer> copyOf(const ManagedPixelBuffer& pb) {
  auto copy = std::make_unique<ManagedPixelBuffer>(pb.getPF(), pb.getRect());
  memcpy(copy->getPixelsRW(copy->getRect(), nullptr), pb.getPixelsR(pb.getRect(), nullptr),
         pb.sizeBytes());
  return copy;
}

enum class Change { none, all, onePercent };

// Compares whole-frame updates while the source switches between two frames that differ as
// asked, so that every comparison sees the same change. An unchanged frame is one source, so
// that the comparison reads two frames as memcmp does.
void compareFrames(benchmark::State& state, Change change) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  auto a = randomFrame(w, h);
  auto b = copyOf(*a);
  if (change == Change::all) {
    b->xorRect(b->getRect(), 0x00ffffff);
  } else if (change == Change::onePercent) {
    std::mt19937 rng(2);
    const int tilesX = (w + 15) / 16, tilesY = (h + 15) / 16;
    for (int n = tilesX * tilesY / 100; n > 0; --n) {
      int x = static_cast<int>(rng() % tilesX) * 16, y = static_cast<int>(rng() % tilesY) * 16;
      b->xorRect(Rect(x, y, x + 16, y + 16), 0x00ffffff);
    }
  }
  PixelBufferComparer comparer;
  comparer.setSource(a.get());
  comparer.copyFromSource(comparer.syncGeometry(nullptr));
  ManagedPixelBuffer* sources[] = {change == Change::none ? a.get() : b.get(), a.get()};
  int next = 0;
  UpdateInfo update;
  for (auto _ : state) {
    comparer.setSource(sources[next]);
    next ^= 1;
    update.changed = Region(a->getRect());
    comparer.compare(&update);
    benchmark::DoNotOptimize(update.changed.numRects());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(a->sizeBytes()));
}

void BM_memcmpFrame(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  auto a = randomFrame(w, h);
  auto b = copyOf(*a);
  for (auto _ : state)
    benchmark::DoNotOptimize(memcmp(a->getPixelsR(a->getRect(), nullptr),
                                    b->getPixelsR(b->getRect(), nullptr), a->sizeBytes()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(a->sizeBytes()));
}

// Copies from two frames in turn, as the changed comparisons read two sources in turn.
void BM_memcpyFrame(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  auto a = randomFrame(w, h);
  auto b = copyOf(*a);
  auto dest = copyOf(*a);
  const ManagedPixelBuffer* sources[] = {a.get(), b.get()};
  int next = 0;
  for (auto _ : state) {
    memcpy(dest->getPixelsRW(dest->getRect(), nullptr),
           sources[next]->getPixelsR(a->getRect(), nullptr), a->sizeBytes());
    next ^= 1;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(a->sizeBytes()));
}

#define FRAMES ->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond)

BENCHMARK(BM_memcmpFrame) FRAMES;
BENCHMARK_CAPTURE(compareFrames, unchanged, Change::none) FRAMES;
BENCHMARK(BM_memcpyFrame) FRAMES;
BENCHMARK_CAPTURE(compareFrames, allChanged, Change::all) FRAMES;
BENCHMARK_CAPTURE(compareFrames, onePercentOfTiles, Change::onePercent) FRAMES;

} // namespace
