// Building a region from N rectangles: rfb::Region::addRects against the same halving union done
// directly on the 16-bit region algebra (the baseline), and the algebra's own sorting builder.

#include <benchmark/benchmark.h>

#include <pixman.h>

#include <random>
#include <vector>

#include "base/rfb/Region.h"

namespace {

using rfb::Rect;

// Damage-like rectangles on a 1920 x 1080 screen: random boxes up to 200 pixels on a side, or
// one-pixel-high scan lines stacked downwards (as a full-width redraw reports them).
std::vector<Rect> makeRects(int n, bool scanLines) {
  // The fixed seed gives every benchmark of the same count and shape the same rectangles, so their
  // times can be compared.
  std::mt19937 rng(42);
  std::vector<Rect> rects;
  rects.reserve(n);
  for (int i = 0; i < n; ++i) {
    if (scanLines) {
      int x1 = static_cast<int>(rng() % 200);
      // Past 1080 rectangles the rows start again from the top: of 10000, rows 0 to 279 get ten
      // lines and the others nine, overlapping with different ends.
      int y = i % 1080;
      rects.emplace_back(x1, y, 1920 - static_cast<int>(rng() % 200), y + 1);
    } else {
      int x = static_cast<int>(rng() % 1900), y = static_cast<int>(rng() % 1060);
      // Sides are 1 to 200 pixels, so a box may reach past the screen, to x 2099 or y 1259 at
      // most.
      rects.emplace_back(x, y, x + 1 + static_cast<int>(rng() % 200), y + 1 + static_cast<int>(rng() % 200));
    }
  }
  return rects;
}

// Initialises out, which the caller must finish with pixman_region_fini. count must be at least 1,
// as 0 would recurse without end. 10 rectangles split into 5 and 5, each 5 into 2 and 3, down to
// single ones.
void halving(pixman_region16_t* out, const Rect* rects, int count) {
  if (count == 1) {
    pixman_region_init_rect(out, rects[0].x1, rects[0].y1, rects[0].width(), rects[0].height());
    return;
  }
  int half = count / 2;
  pixman_region16_t second;
  halving(out, rects, half);
  halving(&second, rects + half, count - half);
  // Both halves were initialised by their own recursion; pixman lets the destination be one of the
  // sources.
  pixman_region_union(out, out, &second);
  pixman_region_fini(&second);
}

void BM_pixmanHalving(benchmark::State& state, bool scanLines) {
  std::vector<Rect> rects = makeRects(static_cast<int>(state.range(0)), scanLines);
  for (auto _ : state) {
    pixman_region16_t r;
    halving(&r, rects.data(), static_cast<int>(rects.size()));
    benchmark::DoNotOptimize(pixman_region_n_rects(&r));
    pixman_region_fini(&r);
  }
  state.SetComplexityN(state.range(0));
}

void BM_regionAddRects(benchmark::State& state, bool scanLines) {
  std::vector<Rect> rects = makeRects(static_cast<int>(state.range(0)), scanLines);
  for (auto _ : state) {
    // Made inside the loop, so that construction and destruction are timed, as the init and fini
    // are in the pixman variants.
    rfb::Region r;
    r.addRects(static_cast<int>(rects.size()), rects.data());
    benchmark::DoNotOptimize(r.numRects());
  }
  state.SetComplexityN(state.range(0));
}

void BM_pixmanInitRects(benchmark::State& state, bool scanLines) {
  std::vector<Rect> rects = makeRects(static_cast<int>(state.range(0)), scanLines);
  // Converted before the timed loop; coordinates stay below 2100, so the narrowing to 16 bits
  // loses nothing.
  std::vector<pixman_box16_t> boxes;
  for (const Rect& r : rects)
    boxes.push_back(pixman_box16_t{static_cast<int16_t>(r.x1), static_cast<int16_t>(r.y1),
                                   static_cast<int16_t>(r.x2), static_cast<int16_t>(r.y2)});
  for (auto _ : state) {
    pixman_region16_t r;
    pixman_region_init_rects(&r, boxes.data(), static_cast<int>(boxes.size()));
    benchmark::DoNotOptimize(pixman_region_n_rects(&r));
    pixman_region_fini(&r);
  }
  state.SetComplexityN(state.range(0));
}

// Complexity() fits a growth curve over the three counts, using the N that each function sets with
// SetComplexityN.
#define REGION_BENCH(fn, shape, scanLines)                                                         \
  BENCHMARK_CAPTURE(fn, shape, scanLines)->Arg(10)->Arg(1000)->Arg(10000)->Complexity()

REGION_BENCH(BM_pixmanHalving, random, false);
REGION_BENCH(BM_regionAddRects, random, false);
REGION_BENCH(BM_pixmanInitRects, random, false);
REGION_BENCH(BM_pixmanHalving, scanLines, true);
REGION_BENCH(BM_regionAddRects, scanLines, true);
REGION_BENCH(BM_pixmanInitRects, scanLines, true);

} // namespace
