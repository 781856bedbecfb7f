/*
 * Checks the drawing and copying functions on small buffers, mostly by comparing the full set of
 * touched pixels with an expected one, so that a stray pixel fails as surely as a missing one.
 * Canvas supplies a cleared buffer and the means to list, randomise and dump its contents. Shapes
 * are compared as pixel sets, while the overlapping copies are compared byte for byte with
 * referenceCopy, a slow pixel-by-pixel model. Random input comes from generators with fixed seeds,
 * so each run sees the same data.
 */
#include <cstring>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/rfb/PixelBuffer.h"
#include "base/rfb/PixelCopy.h"
#include "base/rfb/Region.h"

namespace {

using rfb::ManagedPixelBuffer;
using rfb::PixelFormat;
using rfb::Point;
using rfb::Rect;

using PixelSet = std::set<std::pair<int, int>>;

// One true-colour format for each pixel size; sizes other than 8, 16 and 24 give the 32-bit one.
// The 24-bit format is built here, and as a static it outlives the reference returned.
const PixelFormat& formatOfBpp(int bpp) {
  static const PixelFormat rgb24(24, 24, false, true, 255, 255, 255, 16, 8, 0);
  switch (bpp) {
  case 8:
    return PixelFormat::rgb222();
  case 16:
    return PixelFormat::rgb565();
  case 24:
    return rgb24;
  default:
    return PixelFormat::rgb888();
  }
}

// A buffer of the given width cleared to 0.
struct Canvas : ManagedPixelBuffer {
  Canvas(int bpp, const Rect& r) : ManagedPixelBuffer(formatOfBpp(bpp), r) {
    // Clearing makes drawn() meaningful, since it takes each pixel other than 0 as drawn. Tests
    // that use it therefore draw with values other than 0.
    memset(getPixelsRW(getRect(), nullptr), 0, sizeBytes());
  }
  // Pixels that are not 0.
  PixelSet drawn() const {
    // Positions are in the buffer's own coordinates, which need not start at (0, 0).
    PixelSet set;
    for (int y = rect.y1; y < rect.y2; ++y)
      for (int x = rect.x1; x < rect.x2; ++x)
        if (getPixel(Point(x, y)))
          set.insert({x, y});
    return set;
  }
  void randomise(std::mt19937& rng) {
    // Fills the storage as bytes, so that bits outside the colour channels are random too and a
    // copy that lost them would show.
    uint8_t* p = getPixelsRW(getRect(), nullptr);
    for (size_t i = 0; i < sizeBytes(); ++i)
      p[i] = static_cast<uint8_t>(rng());
  }
  // The whole storage as a vector, for comparisons that must notice a change in any byte.
  std::vector<uint8_t> bytes() {
    const uint8_t* p = getPixelsR(getRect(), nullptr);
    return std::vector<uint8_t>(p, p + sizeBytes());
  }
};

// The right and bottom edges are left out, as in the loops of the drawing code: Rect(0, 0, 2, 1)
// gives (0, 0) and (1, 0).
PixelSet rectPixels(const Rect& r) {
  PixelSet set;
  for (int y = r.y1; y < r.y2; ++y)
    for (int x = r.x1; x < r.x2; ++x)
      set.insert({x, y});
  return set;
}

TEST(PixelDrawing, FillRectClipsAndStoresWholePixels) {
  for (int bpp : {8, 16, 24, 32}) {
    // The origin is away from (0, 0), so code that took buffer coordinates for memory offsets
    // would fail.
    Canvas c(bpp, Rect(10, 10, 20, 20));
    // Wholly outside the buffer: nothing may be drawn.
    c.fillRect(Rect(0, 0, 5, 5), 1);
    EXPECT_TRUE(c.drawn().empty());
    c.fillRect(Rect(15, 18, 40, 40), 0x77);
    EXPECT_EQ(c.drawn(), rectPixels(Rect(15, 18, 20, 20))) << bpp;
    EXPECT_EQ(c.getPixel(Point(19, 19)), 0x77u);
  }
  // Two pixels in a row show that a 24-bit store writes three bytes and does not spill into its
  // neighbour.
  Canvas c24(24, Rect(0, 0, 2, 1));
  c24.fillRect(Rect(0, 0, 2, 1), 0x00332211); // bytes L, M, H from the lowest
  EXPECT_EQ(c24.bytes(), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x11, 0x22, 0x33}));
}

TEST(PixelDrawing, RectOutline) {
  Canvas c(32, Rect(0, 0, 10, 10));
  c.drawRectOutline(Rect(1, 1, 9, 8), 5, 2);
  PixelSet expected = rectPixels(Rect(1, 1, 9, 8));
  // Two pixels taken off each edge of (1, 1, 9, 8) leave the hole (3, 3, 7, 6).
  for (const auto& p : rectPixels(Rect(3, 3, 7, 6)))
    expected.erase(p);
  EXPECT_EQ(c.drawn(), expected);
}

TEST(PixelDrawing, Lines) {
  // The end point is missing from each expected set: the line to (3, 1) lacks that pixel, and the
  // same line drawn backwards lacks (0, 0). The last two cases test clipping: one enters from the
  // left and shows only columns 0 to 2, the other lies below the buffer.
  struct Case {
    Point from, to;
    PixelSet expected;
  } cases[] = {
      {{0, 0}, {3, 1}, {{0, 0}, {1, 0}, {2, 1}}},
      {{5, 5}, {5, 5}, {}},
      {{3, 1}, {0, 0}, {{3, 1}, {2, 1}, {1, 0}}},
      {{2, 0}, {2, 4}, {{2, 0}, {2, 1}, {2, 2}, {2, 3}}},
      {{0, 0}, {3, 3}, {{0, 0}, {1, 1}, {2, 2}}},
      {{-2, 1}, {3, 1}, {{0, 1}, {1, 1}, {2, 1}}},
      {{1, 7}, {1, 20}, {}},
  };
  for (const Case& k : cases) {
    Canvas c(16, Rect(0, 0, 6, 6));
    c.drawLine(k.from, k.to, 1);
    EXPECT_EQ(c.drawn(), k.expected) << k.from.x << "," << k.from.y << " to " << k.to.x << ","
                                     << k.to.y;
  }
}

TEST(PixelDrawing, RoundedRects) {
  // Radius 0: each of the ten border pixels once.
  Canvas square(32, Rect(0, 0, 4, 3));
  square.fillRect(square.getRect(), 0);
  square.drawRoundedRect(Rect(0, 0, 4, 3), 0, 1);
  PixelSet border = rectPixels(Rect(0, 0, 4, 3));
  // The interior of a 4 x 3 rect is just these two pixels.
  border.erase({1, 1});
  border.erase({2, 1});
  EXPECT_EQ(square.drawn(), border);
  square.xorRect(square.getRect(), 1); // drawn once each: XOR clears exactly the border
  // After the XOR the border is 0 and the interior 1, so drawing the border again must bring all
  // twelve pixels to 1.
  square.drawRoundedRect(Rect(0, 0, 4, 3), 0, 1);
  for (const auto& p : rectPixels(Rect(0, 0, 4, 3)))
    EXPECT_EQ(square.getPixel(Point(p.first, p.second)), 1u);

  // Radius 1: the outline without its corners.
  Canvas one(32, Rect(0, 0, 6, 5));
  one.drawRoundedRect(Rect(0, 0, 6, 5), 1, 1);
  PixelSet outline = rectPixels(Rect(0, 0, 6, 5));
  for (const auto& p : rectPixels(Rect(1, 1, 5, 4)))
    outline.erase(p);
  for (auto corner : {std::pair<int, int>{0, 0}, {5, 0}, {0, 4}, {5, 4}})
    outline.erase(corner);
  EXPECT_EQ(one.drawn(), outline);

  // Larger radii: arcs inside the rect, symmetric, joined to the sides, corners left out.
  for (int radius : {2, 3, 5, 8}) {
    // The rect drawn is 20 x 18, so even radius 8 is below half of either side and is used
    // unreduced.
    Canvas c(32, Rect(0, 0, 24, 20));
    c.drawRoundedRect(Rect(2, 1, 22, 19), radius, 1);
    PixelSet got = c.drawn();
    for (const auto& p : got) {
      EXPECT_TRUE(Rect(2, 1, 22, 19).encloses(Rect(p.first, p.second, p.first + 1, p.second + 1)));
      // The columns run from 2 to 21 and the rows from 1 to 18, so a mirrored position is first
      // plus last minus the position.
      EXPECT_TRUE(got.count({2 + 21 - p.first, p.second})) << "mirrored left-right";
      EXPECT_TRUE(got.count({p.first, 1 + 18 - p.second})) << "mirrored top-bottom";
    }
    EXPECT_FALSE(got.count({2, 1}));
    // The first pixel of the top side. The two checks after it are the ends of the top left arc,
    // next to the top and left sides; together they show that no gap is left at the joins.
    EXPECT_TRUE(got.count({2 + radius, 1}));
    EXPECT_TRUE(got.count({2 + radius - 1, 1}));
    EXPECT_TRUE(got.count({2, 1 + radius - 1}));
  }
  // Clipped by the buffer: nothing outside is written.
  Canvas small(8, Rect(0, 0, 5, 5));
  // The rect sticks out on all four sides, so both the lines and the arcs have to be clipped.
  small.drawRoundedRect(Rect(-3, -3, 8, 8), 4, 1);
}

TEST(PixelDrawing, XorReadsAndWritesWholePixels) {
  for (int bpp : {8, 16, 24, 32}) {
    Canvas c(bpp, Rect(0, 0, 3, 2));
    c.fillRect(c.getRect(), 0x00a5a5a5);
    // Clipped to columns 1 and 2, so column 0 keeps its value as a control.
    c.xorRect(Rect(1, 0, 9, 9), 0x00ffffff);
    // The bits a pixel of this size can hold. 32 is set apart because shifting a 32-bit value by
    // 32 is undefined.
    uint32_t mask = bpp == 32 ? 0xffffffff : (1u << bpp) - 1;
    EXPECT_EQ(c.getPixel(Point(0, 0)), 0x00a5a5a5u & mask);
    // 0xa5 XOR 0xff is 0x5a in each byte.
    EXPECT_EQ(c.getPixel(Point(2, 1)), 0x005a5a5au & mask) << bpp;
  }
}

TEST(PixelDrawing, VerticalGradient) {
  Canvas c(32, Rect(0, 0, 2, 5));
  // The rect starts one row above the buffer, so the colours are right only if they are counted
  // from the rect's own top.
  c.fillVerticalGradient(Rect(0, -1, 1, 5), {0, 0, 0}, {255, 70, 10});
  // Six rows from -1 to 4: n = 5; the visible rows 0..4 are rows 1..5 of the gradient.
  uint32_t expected[] = {0x330e02, 0x661c04, 0x992a06, 0xcc3808, 0xff460a};
  for (int y = 0; y < 5; ++y) {
    EXPECT_EQ(c.getPixel(Point(0, y)), expected[y]) << y;
    // Column 1 lies outside the rect and must stay clear.
    EXPECT_EQ(c.getPixel(Point(1, y)), 0u);
  }
  // No alpha bits are set; one row takes the top colour.
  ManagedPixelBuffer alpha(PixelFormat::argb8888(), Rect(0, 0, 1, 1));
  alpha.fillVerticalGradient(alpha.getRect(), {1, 2, 3}, {200, 200, 200});
  EXPECT_EQ(alpha.getPixel(Point(0, 0)), 0x010203u);
}

// The effect of copyRect and copyRegion: every pixel of the area, inside the buffer with its
// source, takes the old pixel at minus delta.
std::vector<uint8_t> referenceCopy(Canvas& c, const rfb::Region& area, Point delta) {
  // Two snapshots: reads come from before and writes go to after, so the order of the pixels
  // cannot matter. c itself is not changed.
  Canvas before(c.getPF().bpp, c.getRect());
  before.imageRect(c.getRect(), c.getPixelsR(c.getRect(), nullptr));
  Canvas after(c.getPF().bpp, c.getRect());
  after.imageRect(c.getRect(), c.getPixelsR(c.getRect(), nullptr));
  const rfb::RgnRect* boxes = area.boxes();
  for (int i = 0; i < area.numRects(); ++i)
    for (int y = boxes[i].y1; y < boxes[i].y2; ++y)
      for (int x = boxes[i].x1; x < boxes[i].x2; ++x) {
        Rect at(x, y, x + 1, y + 1), from = at.translated(-delta);
        // A pixel whose source lies outside the buffer keeps its old value, which is the rule
        // copyRect follows by clipping.
        if (c.getRect().encloses(at) && c.getRect().encloses(from))
          after.setPixel(Point(x, y), before.getPixel(Point(from.x1, from.y1)));
      }
  return after.bytes();
}

TEST(PixelDrawing, OverlappingCopiesInEveryDirection) {
  std::mt19937 rng(5);
  for (int bpp : {8, 24, 32}) {
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        // Nine directions, no movement included. The steps of 3 and 2 are smaller than the 14 x 9
        // rect, so source and destination overlap.
        Point delta(dx * 3, dy * 2);
        SCOPED_TRACE(testing::Message() << bpp << " bpp by " << delta.x << "," << delta.y);
        Canvas c(bpp, Rect(0, 0, 17, 13));
        c.randomise(rng);
        Rect dest(2, 3, 16, 12);
        // Must be worked out before the copy, which overwrites the pixels it is based on.
        std::vector<uint8_t> expected = referenceCopy(c, rfb::Region(dest), delta);
        c.copyRect(dest, delta);
        EXPECT_EQ(c.bytes(), expected);

        // A region of touching boxes in several bands: the order of the boxes matters.
        rfb::Region region;
        // Some of these rects reach past the right or bottom edge, up to column 18 and row 13, so
        // clipping is tested along with the order.
        for (int i = 0; i < 6; ++i) {
          Rect r(static_cast<int>(rng() % 14), static_cast<int>(rng() % 10), 0, 0);
          r.x2 = r.x1 + 1 + static_cast<int>(rng() % 6);
          r.y2 = r.y1 + 1 + static_cast<int>(rng() % 5);
          region.unite(rfb::Region(r));
        }
        // Cuts out column 5, so that a box crossing it becomes two in the same band and the order
        // within a band is tested.
        region.subtract(rfb::Region(Rect(5, 0, 6, 13)));
        c.randomise(rng);
        expected = referenceCopy(c, region, delta);
        c.copyRegion(region, delta);
        EXPECT_EQ(c.bytes(), expected);
      }
    }
  }
}

TEST(PixelDrawing, Masks) {
  Canvas c(32, Rect(0, 0, 8, 2));
  std::vector<uint32_t> pixels(10 * 2);
  for (size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = 0x100 + static_cast<uint32_t>(i);
  // The rect starts left of the buffer; bit offset 3 takes bit 3 of each row for column 0.
  uint8_t mask[] = {0x10, 0x08, 0x00, 0xff, 0xff, 0x00};
  // Pixel stride 0 means packed rows of 10 pixels, the width of the rect and not of the buffer.
  // The mask has a stride of 3 bytes.
  c.maskRect(Rect(-2, 0, 8, 2), pixels.data(), 0, mask, 3, 3);
  // Row 0: bit 3 selects column 0 (outside the buffer), bit 12 column 9.
  PixelSet expected = {{7, 0}};
  // Row 1: bits 3..12 of 0xff 0xff: every column.
  for (int x = 0; x < 8; ++x)
    expected.insert({x, 1});
  EXPECT_EQ(c.drawn(), expected);
  // Buffer column 7 is column 9 of the rect, which starts at -2.
  EXPECT_EQ(c.getPixel(Point(7, 0)), pixels[9]);
  EXPECT_EQ(c.getPixel(Point(0, 1)), pixels[10 + 2]);

  Canvas f(16, Rect(0, 0, 9, 1));
  // 0xa0 has bits 0 and 2 set, and 0x80 in the second byte is bit 8. Mask stride 0 gives (9 + 7) /
  // 8 = 2 bytes.
  uint8_t fillMask[] = {0xa0, 0x80};
  f.maskFill(Rect(0, 0, 9, 1), 0x1234, fillMask, 0, 0);
  EXPECT_EQ(f.drawn(), (PixelSet{{0, 0}, {2, 0}, {8, 0}}));
  EXPECT_EQ(f.getPixel(Point(8, 0)), 0x1234u);
}

TEST(PixelCopy, RotatedCopies) {
  uint16_t pq[] = {1, 2};
  uint16_t out[2] = {};
  // A half turn of a single row reverses it; two-byte pixels show that the bytes within a pixel
  // keep their order.
  rfb::copyPixelRowsRotated(pq, out, 2, 1, 2, 0, 0, 2);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[1], 1);

  // A 3 x 2 image (rows abc, def) turned into 2 x 3 and back.
  uint8_t src[] = {'a', 'b', 'c', 'd', 'e', 'f'};
  uint8_t cw[6], ccw[6], half[6], back[6];
  // The width and height passed are those of the result, 2 x 3, though the source is 3 x 2. The
  // result has the rows da, eb and fc.
  rfb::copyPixelRowsRotated(src, cw, 2, 3, 1, 0, 0, 1);
  EXPECT_EQ(std::string(cw, cw + 6), "daebfc");
  rfb::copyPixelRowsRotated(src, ccw, 2, 3, 1, 0, 0, 3);
  EXPECT_EQ(std::string(ccw, ccw + 6), "cfbead");
  rfb::copyPixelRowsRotated(src, half, 3, 2, 1, 0, 0, 2);
  EXPECT_EQ(std::string(half, half + 6), "fedcba");
  // Three more quarter turns complete the circle and give back the first image.
  rfb::copyPixelRowsRotated(cw, back, 3, 2, 1, 0, 0, 3);
  EXPECT_EQ(std::string(back, back + 6), "abcdef");
  // Strides of the source and destination.
  uint8_t wide[] = {'a', 'b', 'c', '-', 'd', 'e', 'f', '-'};
  uint8_t padded[9] = {};
  // Source stride 4 steps over the dashes, and destination stride 3 leaves the last byte of each
  // row at 0.
  rfb::copyPixelRowsRotated(wide, padded, 2, 3, 1, 4, 3, 1);
  EXPECT_EQ(std::string(padded, padded + 9), std::string("da\0eb\0fc\0", 9));
}

TEST(PixelCopy, RegionTiles) {
  std::mt19937 rng(3);
  Canvas source(32, Rect(0, 0, 40, 30));
  source.randomise(rng);
  Canvas dest(32, Rect(100, 100, 130, 120));
  rfb::Region region;
  // 25 and 10 are not multiples of the 7 x 4 tile, so the last tiles in a box are cut short: 25 is
  // three tiles and 4 columns, 10 is two tiles and 2 rows.
  Rect parts[] = {{100, 100, 125, 103}, {102, 110, 130, 120}};
  region.addRects(2, parts);
  // The offset takes (100, 100) to (5, 2) and the last pixel, (129, 119), to (34, 21), all inside
  // the 40 x 30 source.
  rfb::copyRegionTiles(source, Point(-95, -98), dest, region, 7, 4);
  for (int y = 100; y < 120; ++y)
    for (int x = 100; x < 130; ++x) {
      bool inside = parts[0].encloses(Rect(x, y, x + 1, y + 1)) ||
                    parts[1].encloses(Rect(x, y, x + 1, y + 1));
      // Pixels outside both boxes must still be 0, so a tile that overran its box would show.
      EXPECT_EQ(dest.getPixel(Point(x, y)), inside ? source.getPixel(Point(x - 95, y - 98)) : 0u);
    }
}

} // namespace
