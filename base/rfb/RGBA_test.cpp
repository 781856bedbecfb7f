/*
 * Runs each colour operation on one or more hand-computed cases from a table and compares all four
 * channels. The expected numbers pin down the rounding as well as the formula.
 */
#include "base/rfb/RGBA.h"

#include <gtest/gtest.h>

namespace {

using rfb::RGBA;

// Takes the destination by value, so the operation changes a copy and the table stays intact.
RGBA apply(rfb::RGBAOp op, RGBA src, RGBA dst) {
  op(src, dst);
  return dst;
}

TEST(RGBA, Operations) {
  // In "over half" the destination keeps 255 - 128 = 127 parts: (200 * 127 + 127) / 255 = 100,
  // plus 64 gives red 164. "Unpremultiply" gives (64 * 255 + 64) / 128 = 128.
  struct Case {
    const char* what;
    rfb::RGBAOp op;
    RGBA src, dst, expected;
  } cases[] = {
      {"copy", rfb::rgbaCopy, {1, 2, 3, 4}, {9, 9, 9, 9}, {1, 2, 3, 4}},
      {"over opaque", rfb::rgbaOver, {10, 20, 30, 255}, {200, 200, 200, 255}, {10, 20, 30, 255}},
      {"over clear", rfb::rgbaOver, {0, 0, 0, 0}, {200, 100, 50, 255}, {200, 100, 50, 255}},
      {"over half", rfb::rgbaOver, {64, 0, 0, 128}, {200, 200, 200, 255}, {164, 100, 100, 255}},
      {"grey of white", rfb::rgbaGrey, {255, 255, 255, 7}, {1, 1, 1, 1}, {255, 255, 255, 7}},
      {"grey of red", rfb::rgbaGrey, {255, 0, 0, 255}, {}, {76, 76, 76, 255}},
      {"grey over", rfb::rgbaGreyOver, {255, 0, 0, 128}, {100, 100, 100, 255},
       {76 + 50, 76 + 50, 76 + 50, 128 + 127}},
      {"premultiply", rfb::rgbaPremultiply, {200, 100, 255, 128}, {}, {100, 50, 128, 128}},
      {"unpremultiply", rfb::rgbaUnpremultiply, {64, 32, 0, 128}, {}, {128, 64, 0, 128}},
      {"unpremultiply clear", rfb::rgbaUnpremultiply, {64, 32, 9, 0}, {5, 5, 5, 5}, {0, 0, 0, 0}},
      {"over half strength", rfb::rgbaOverHalf, {255, 0, 0, 255}, {0, 0, 255, 255},
       {127, 0, 128, 255}},
  };
  for (const Case& c : cases) {
    RGBA got = apply(c.op, c.src, c.dst);
    EXPECT_EQ(got, c.expected) << c.what << ": " << got.r << "," << got.g << "," << got.b << ","
                               << got.a;
  }
}

} // namespace
