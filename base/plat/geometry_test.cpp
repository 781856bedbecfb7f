/*
 * Feeds tables of valid and malformed texts to the size and rectangle parsers. Each row gives the
 * text, whether it must parse and the values expected, and the output starts from known values so
 * that a failed parse can be shown to leave it unchanged.
 */
#include "base/plat/geometry.h"

#include <gtest/gtest.h>

#include "base/plat/numbers.h"

namespace plat {
namespace {

TEST(Geometry, ParseSize) {
  struct Case {
    const char* text;
    bool ok;
    int w, h;
  } cases[] = {
      {"1920x1080", true, 1920, 1080},
      {"1920,1080", true, 1920, 1080},
      {"-1x-1", true, -1, -1},
      {" 800x 600", true, 800, 600},
      {"2147483647x-2147483648", true, 2147483647, -2147483648},
      {"1920X1080", false, 0, 0},
      {"1920", false, 0, 0},
      {"1920x", false, 0, 0},
      {"x1080", false, 0, 0},
      {"800 x600", false, 0, 0},
      {"800x600 ", false, 0, 0},
      {"800x600x2", false, 0, 0},
      {"2147483648x1", false, 0, 0},
      {"", false, 0, 0},
      {nullptr, false, 0, 0},
  };
  for (const Case& c : cases) {
    // No row expects 7, so a value written before a failure was noticed would show up.
    int out[2] = {7, 7};
    EXPECT_EQ(parseSize(out, c.text), c.ok) << (c.text ? c.text : "null");
    EXPECT_EQ(out[0], c.ok ? c.w : 7);
    EXPECT_EQ(out[1], c.ok ? c.h : 7);
  }
  int out[2];
  try {
    // With no separator there is no height to parse, which must raise the same error as a
    // malformed number.
    parseSizeOrThrow(out, "12");
    ADD_FAILURE();
  } catch (const BadNum& e) {
    EXPECT_STREQ(e.message, "Failed to parse integer");
  }
}

// A rectangle of the shape parseRect fills; the framebuffer model's own lies above this layer.
struct Box {
  // The zero defaults let rows that must fail leave the rectangle as {}.
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  bool operator==(const Box& o) const {
    return x1 == o.x1 && y1 == o.y1 && x2 == o.x2 && y2 == o.y2;
  }
};

TEST(Geometry, ParseRect) {
  // The rows at 2147483646 test the int limit: width 1 ends exactly at 2147483647, while width 2
  // goes one past it. Height -1 from -2147483648 crosses the lower end.
  struct Case {
    const char* text;
    bool ok;
    Box rect;
  } cases[] = {
      {"0,0 to 800,600", true, {0, 0, 800, 600}},
      {"800x600 at 0,0", true, {0, 0, 800, 600}},
      {"800x600 at 0, 0", true, {0, 0, 800, 600}},
      {"10,20 to 5,5", true, {10, 20, 5, 5}},
      {"100x50 at -10,20", true, {-10, 20, 90, 70}},
      {"1x1 at 2147483646,0", true, {2147483646, 0, 2147483647, 1}},
      {"2x1 at 2147483646,0", false, {}},
      {"1x-1 at 0,-2147483648", false, {}},
      {"800 x600 at 0,0", false, {}},
      {"800x600 at 0 ,0", false, {}},
      {"800x600 at 0", false, {}},
      {"800x600", false, {}},
      {"800x600 at 0,0,0", false, {}},
      {"0,0 to 800", false, {}},
      {"0,0to 800,600", false, {}},
      {"0,0 to 800,600 ", false, {}},
      {"800", false, {}},
      {"", false, {}},
      {nullptr, false, {}},
  };
  for (const Case& c : cases) {
    const Box before{1, 2, 3, 4};
    Box out = before;
    EXPECT_EQ(parseRect(&out, c.text), c.ok) << (c.text ? c.text : "null");
    EXPECT_TRUE(out == (c.ok ? c.rect : before)) << (c.text ? c.text : "null");
  }
}

} // namespace
} // namespace plat
