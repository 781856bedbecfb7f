/*
 * Pins down the edge rules of rectangles: exclusive far edges, clipping, text form and conversion
 * to 16-bit boxes.
 */
#include "base/rfb/Rect.h"

#include <climits>

#include <gtest/gtest.h>

namespace {

using rfb::Rect;
using rfb::RgnRect;

TEST(Rect, SizeEmptinessAndEnclosure) {
  Rect r(10, 20, 30, 25);
  EXPECT_EQ(r.width(), 20);
  EXPECT_EQ(r.height(), 5);
  EXPECT_FALSE(r.isEmpty());
  // Zero width or a negative height is enough to make a rect empty.
  EXPECT_TRUE(Rect(5, 5, 5, 9).isEmpty());
  EXPECT_TRUE(Rect(5, 5, 9, 4).isEmpty());
  EXPECT_TRUE(r.encloses(r));
  EXPECT_TRUE(r.encloses(Rect(10, 20, 11, 21)));
  EXPECT_FALSE(r.encloses(Rect(10, 20, 31, 25)));
}

TEST(Rect, ClippingIsNeverInverted) {
  struct Case {
    Rect a, b, expected;
  } cases[] = {
      {{0, 0, 10, 10}, {5, 5, 20, 20}, {5, 5, 10, 10}},
      {{0, 0, 10, 10}, {2, 3, 4, 5}, {2, 3, 4, 5}},
      // Disjoint: the empty result lies on the far edge.
      {{0, 0, 10, 10}, {20, 30, 40, 50}, {10, 10, 10, 10}},
      {{20, 30, 40, 50}, {0, 0, 10, 10}, {10, 10, 10, 10}},
  };
  for (const Case& c : cases) {
    // For the first disjoint pair x1 is max(0, 20) = 20 and x2 is min(10, 40) = 10; x1 is then
    // pulled back to 10.
    Rect got = c.a.clippedTo(c.b);
    EXPECT_EQ(got, c.expected);
    EXPECT_LE(got.x1, got.x2);
    EXPECT_LE(got.y1, got.y2);
  }
}

TEST(Rect, TextForm) {
  char buf[Rect::TextSize];
  EXPECT_STREQ(Rect(1, -2, 3, 4).print(buf), "1,-2 to 3,4");
  // The longest text: four numbers of 11 characters, two commas and " to " make 50, plus the
  // terminator.
  EXPECT_STREQ(Rect(INT_MIN, INT_MIN, INT_MIN, INT_MIN).print(buf),
               "-2147483648,-2147483648 to -2147483648,-2147483648");
}

TEST(Rect, BoxesClampTo16BitsAndWiden) {
  RgnRect box(Rect(-40000, 5, 40000, 70000));
  EXPECT_EQ(box, RgnRect(-32768, 5, 32767, 32767));
  EXPECT_EQ(Rect(box), Rect(-32768, 5, 32767, 32767));
  Rect inRange(-5, -6, 100, 200);
  EXPECT_EQ(Rect(RgnRect(inRange)), inRange);
  // 32768 is one past the 16-bit range and narrows to 32767, so the round trip loses a column.
  Rect beyond(0, 0, 32768, 10);
  EXPECT_NE(Rect(RgnRect(beyond)), beyond);
}

} // namespace
