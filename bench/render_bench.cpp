// Rendering between pixel formats, each beside its baseline in the same run: a same-format copy
// beside memcpy, and 32-bit RGB to BGR, 32-bit to RGB565 and an alpha "over" beside pixman's
// compositing of the same images.

#include <benchmark/benchmark.h>

#include <pixman.h>

#include <cstring>
#include <memory>
#include <random>

#include "base/rfb/PixelBuffer.h"

namespace {

using rfb::ManagedPixelBuffer;
using rfb::PixelFormat;
using rfb::Point;
using rfb::Rect;

// Seeds the generator with 1 on each call, so every run gets the same bytes and two buffers of
// equal byte size start out identical.
std::unique_ptr<ManagedPixelBuffer> makeBuffer(const PixelFormat& pf, int w, int h, bool premultiplied) {
  auto pb = std::make_unique<ManagedPixelBuffer>(pf, Rect(0, 0, w, h));
  std::mt19937 rng(1);
  uint8_t* p = pb->getPixelsRW(pb->getRect(), nullptr);
  for (size_t i = 0; i < pb->sizeBytes(); ++i)
    p[i] = static_cast<uint8_t>(rng());
  // Relies on four bytes a pixel with alpha in the last. A colour byte of 200 under alpha 128
  // becomes 200 * 128 / 255 = 100; the product is an int, so it does not wrap at 255 before the
  // division.
  if (premultiplied) {
    // Colour channels no larger than alpha.
    for (size_t i = 0; i + 3 < pb->sizeBytes(); i += 4)
      for (int c = 0; c < 3; ++c)
        p[i + c] = static_cast<uint8_t>(p[i + c] * p[i + 3] / 255);
  }
  return pb;
}

// The image borrows the buffer's pixels, so pb must outlive it. pixman wants the row length in
// bytes and a multiple of 4, so a 16-bit buffer with an odd stride in pixels would not do.
pixman_image_t* pixmanImage(ManagedPixelBuffer& pb, pixman_format_code_t format) {
  return pixman_image_create_bits(format, pb.width(), pb.height(),
                                  reinterpret_cast<uint32_t*>(pb.getPixelsRW(pb.getRect(), nullptr)),
                                  pb.getStride() * pb.bytesPerPixel());
}

// Both paths work on the same buffers, so pixmanFrom and pixmanTo must name the memory layouts of
// from and to. The formats are held by reference and have to outlive the Case.
struct Case {
  const PixelFormat& from;
  const PixelFormat& to;
  rfb::RGBAOp op;
  pixman_format_code_t pixmanFrom;
  pixman_format_code_t pixmanTo;
  pixman_op_t pixmanOp;
};

const PixelFormat& rgb565() { return PixelFormat::rgb565(); }

Case sameFormat() {
  return {PixelFormat::rgb888(), PixelFormat::rgb888(), rfb::rgbaCopy, PIXMAN_x8r8g8b8,
          PIXMAN_x8r8g8b8, PIXMAN_OP_SRC};
}
Case rgbToBgr() {
  return {PixelFormat::rgb888(), PixelFormat::bgr888(), rfb::rgbaCopy, PIXMAN_x8r8g8b8,
          PIXMAN_x8b8g8r8, PIXMAN_OP_SRC};
}
Case toRgb565() {
  return {PixelFormat::rgb888(), rgb565(), rfb::rgbaCopy, PIXMAN_x8r8g8b8, PIXMAN_r5g6b5,
          PIXMAN_OP_SRC};
}
// The over operator expects premultiplied source colours, which run() requests from makeBuffer on
// seeing rgbaOver.
Case alphaOver() {
  return {PixelFormat::argb8888(), PixelFormat::rgb888(), rfb::rgbaOver, PIXMAN_a8r8g8b8,
          PIXMAN_x8r8g8b8, PIXMAN_OP_OVER};
}

void run(benchmark::State& state, Case (*make)(), bool viaPixman) {
  Case c = make();
  int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  auto src = makeBuffer(c.from, w, h, c.op == rfb::rgbaOver);
  auto dst = makeBuffer(c.to, w, h, false);
  if (viaPixman) {
    pixman_image_t* from = pixmanImage(*src, c.pixmanFrom);
    pixman_image_t* to = pixmanImage(*dst, c.pixmanTo);
    // The target is not refilled between iterations, so an "over" blends onto the result of the
    // one before.
    for (auto _ : state)
      pixman_image_composite32(c.pixmanOp, from, nullptr, to, 0, 0, 0, 0, 0, 0, w, h);
    // Releases only the image objects; the pixels stay with src and dst, and dst is still read
    // below.
    pixman_image_unref(from);
    pixman_image_unref(to);
  } else {
    for (auto _ : state)
      src->renderOnto(Point(0, 0), *dst, dst->getRect(), c.op);
  }
  benchmark::DoNotOptimize(dst->getPixelsR(Rect(0, 0, 1, 1), nullptr));
  // Items are pixels: 1920 * 1080 = 2073600 for each iteration of the large size.
  state.SetItemsProcessed(state.iterations() * w * h);
}

// memcpy between the memory of the same two buffers that the same-format render copies.
void BM_memcpyBaseline(benchmark::State& state) {
  int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  auto src = makeBuffer(PixelFormat::rgb888(), w, h, false);
  auto dst = makeBuffer(PixelFormat::rgb888(), w, h, false);
  const uint8_t* from = src->getPixelsR(src->getRect(), nullptr);
  uint8_t* to = dst->getPixelsRW(dst->getRect(), nullptr);
  for (auto _ : state) {
    memcpy(to, from, dst->sizeBytes());
    // Makes the compiler treat the copied bytes as read, so it cannot drop the memcpy as a dead
    // store.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * w * h);
}

#define SIZES ->Args({1920, 1080})->Args({64, 64})

BENCHMARK(BM_memcpyBaseline) SIZES;
BENCHMARK_CAPTURE(run, sameFormat_render, sameFormat, false) SIZES;
BENCHMARK_CAPTURE(run, rgbToBgr_pixman, rgbToBgr, true) SIZES;
BENCHMARK_CAPTURE(run, rgbToBgr_render, rgbToBgr, false) SIZES;
BENCHMARK_CAPTURE(run, toRgb565_pixman, toRgb565, true) SIZES;
BENCHMARK_CAPTURE(run, toRgb565_render, toRgb565, false) SIZES;
BENCHMARK_CAPTURE(run, alphaOver_pixman, alphaOver, true) SIZES;
BENCHMARK_CAPTURE(run, alphaOver_render, alphaOver, false) SIZES;

} // namespace
