/*
 * Checks Region against an independent model and against literal results. Random rect lists are
 * drawn into a 64 x 64 bitset, and each operation on regions must give the same pixels as the
 * matching bit operation. Pixels alone do not show how a region is stored, so expectWellFormed
 * also checks the banded form and the extents. The wire tests compare exact bytes, read them back,
 * and cut the input at every byte to check that reading resumes.
 */
#include "base/rfb/Region.h"

#include <algorithm>
#include <bitset>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "base/plat/DString.h"
#include "base/rdr/Exceptions.h"
#include "base/rdr/MemInStream.h"
#include "base/rdr/MemOutStream.h"
#include "testsupport/ChunkInStream.h"

namespace {

using rfb::Point;
using rfb::Rect;
using rfb::Region;
using rfb::RgnRect;

// The pixels of a 64 x 64 area starting at (0, 0): the model the region must agree with.
constexpr int Side = 64;
using Bitmap = std::bitset<Side * Side>;

// Pixels outside the 64 x 64 area are dropped, so equal bitmaps say nothing about boxes beyond it.
Bitmap pixelsOf(const Region& r) {
  Bitmap bits;
  const RgnRect* boxes = r.boxes();
  for (int i = 0; i < r.numRects(); ++i)
    for (int y = boxes[i].y1; y < boxes[i].y2; ++y)
      for (int x = boxes[i].x1; x < boxes[i].x2; ++x)
        if (x >= 0 && y >= 0 && x < Side && y < Side)
          bits.set(y * Side + x);
  return bits;
}

// Clamping the loop bounds clips to the area, and an empty or inverted rect sets no bits because
// its loops do not run.
Bitmap pixelsOf(const std::vector<Rect>& rects) {
  Bitmap bits;
  for (const Rect& r : rects)
    for (int y = std::max(r.y1, 0); y < std::min(r.y2, Side); ++y)
      for (int x = std::max(r.x1, 0); x < std::min(r.x2, Side); ++x)
        bits.set(y * Side + x);
  return bits;
}

// Bits pushed over the edge are lost, and pixels entering from outside the area stay clear because
// the bitmap never knew them.
Bitmap shifted(const Bitmap& bits, Point d) {
  Bitmap out;
  for (int y = 0; y < Side; ++y)
    for (int x = 0; x < Side; ++x)
      if (bits.test(y * Side + x) && x + d.x >= 0 && x + d.x < Side && y + d.y >= 0 && y + d.y < Side)
        out.set((y + d.y) * Side + x + d.x);
  return out;
}

// The algebra's own check, and the canonical form the rest of the system relies on: banded,
// no touching boxes in a band, adjacent bands with equal spans merged, exact extents.
void expectWellFormed(const Region& region) {
  // A standard-layout class is pointer-interconvertible with its only member.
  static_assert(sizeof(Region) == sizeof(pixman_region16_t), "Region wraps the algebra's region");
  auto* raw = reinterpret_cast<pixman_region16_t*>(const_cast<Region*>(&region));
  // A failing ASSERT here returns from this helper only; the calling test goes on.
  ASSERT_TRUE(pixman_region_selfcheck(raw));

  int n = region.numRects();
  const RgnRect* b = region.boxes();
  // An empty region has no first box, so the code below must not be reached with it.
  if (n == 0) {
    EXPECT_TRUE(region.isEmpty());
    return;
  }
  // y1 needs no update in the loop: the boxes come sorted by band, so the first one has the
  // smallest.
  RgnRect bounds = b[0];
  // Indices of the first box of the current band and of the band before it; -1 until a second band
  // starts.
  int bandStart = 0, prevBandStart = -1;
  for (int i = 0; i < n; ++i) {
    ASSERT_FALSE(b[i].isEmpty());
    bounds.x1 = std::min(bounds.x1, b[i].x1);
    bounds.x2 = std::max(bounds.x2, b[i].x2);
    bounds.y2 = std::max(bounds.y2, b[i].y2);
    if (i > 0 && b[i].y1 == b[i - 1].y1) {
      ASSERT_EQ(b[i].y2, b[i - 1].y2);
      // Strictly greater: a box starting exactly where its neighbour ends would have to be one box
      // with it.
      ASSERT_GT(b[i].x1, b[i - 1].x2);
    } else if (i > 0) {
      // Equality is allowed here, since a band may begin on the row where the one above ends.
      ASSERT_GE(b[i].y1, b[i - 1].y2);
      prevBandStart = bandStart;
      bandStart = i;
    }
    // Bands are compared once the last box of the lower one is reached, when its box count is
    // known. With bands starting at 0 and 2 and i at 3, both hold two boxes and their spans are
    // compared pairwise.
    bool bandEnds = i + 1 == n || b[i + 1].y1 != b[i].y1;
    if (bandEnds && prevBandStart >= 0 && b[bandStart].y1 == b[prevBandStart].y2) {
      bool sameSpans = i + 1 - bandStart == bandStart - prevBandStart;
      for (int k = 0; sameSpans && k < bandStart - prevBandStart; ++k)
        sameSpans = b[bandStart + k].x1 == b[prevBandStart + k].x1 &&
                    b[bandStart + k].x2 == b[prevBandStart + k].x2;
      ASSERT_FALSE(sameSpans) << "adjacent bands with equal spans were not merged";
    }
  }
  EXPECT_EQ(bounds, region.extentsBox());
}

// By default the coordinates reach 4 pixels past each side of the bitmap, so clipping is exercised
// too. Equal coordinates leave empty rects in the list, which the region has to ignore.
std::vector<Rect> randomRects(std::mt19937& rng, int maxCount, int lo = -4, int hi = Side + 4) {
  std::uniform_int_distribution<int> count(0, maxCount), coord(lo, hi);
  std::vector<Rect> rects(count(rng));
  for (Rect& r : rects) {
    int x1 = coord(rng), x2 = coord(rng), y1 = coord(rng), y2 = coord(rng);
    r = Rect(std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2));
    if (rng() % 8 == 0)
      r.y2 = r.y1 + 1; // scan lines
  }
  return rects;
}

Region regionOf(const std::vector<Rect>& rects) {
  Region r;
  r.addRects(static_cast<int>(rects.size()), rects.data());
  return r;
}

TEST(Region, AgreesWithBitmapModel) {
  // The fixed seed makes a failing round repeatable, and the trace below reports its number.
  std::mt19937 rng(1234);
  for (int round = 0; round < 400; ++round) {
    std::vector<Rect> ra = randomRects(rng, 12), rb = randomRects(rng, 12);
    Region a = regionOf(ra), b = regionOf(rb);
    Bitmap pa = pixelsOf(ra), pb = pixelsOf(rb);
    SCOPED_TRACE(round);
    expectWellFormed(a);
    ASSERT_EQ(pixelsOf(a), pa);

    Region u, i, s;
    u.setUnion(a, b);
    i.setIntersection(a, b);
    s.setSubtraction(a, b);
    for (const Region* r : {&u, &i, &s})
      expectWellFormed(*r);
    EXPECT_EQ(pixelsOf(u), pa | pb);
    EXPECT_EQ(pixelsOf(i), pa & pb);
    EXPECT_EQ(pixelsOf(s), pa & ~pb);
    // The yes-or-no test must agree with the computed intersection, also when the boxes merely
    // touch.
    EXPECT_EQ(a.intersects(b), !i.isEmpty());

    // Operands that are also the result.
    Region self = a;
    self.unite(b);
    EXPECT_EQ(self, u);
    self = a;
    self.subtract(b);
    EXPECT_EQ(self, s);
    // Here the result is also the second operand; the two cases above cover the first.
    self = b;
    self.setIntersection(a, self);
    EXPECT_EQ(self, i);

    // Equal pixel sets built differently are equal regions.
    std::vector<Rect> both = ra;
    both.insert(both.end(), rb.begin(), rb.end());
    std::shuffle(both.begin(), both.end(), rng);
    // Equality can hold only if the form is independent of how the rects were ordered and split
    // between calls.
    EXPECT_EQ(regionOf(both), u);

    // Offsets from -10 to 10. The cast comes before the subtraction because rng() is unsigned and
    // would wrap below zero.
    Point d(static_cast<int>(rng() % 21) - 10, static_cast<int>(rng() % 21) - 10);
    Region t = a.translated(d);
    expectWellFormed(t);
    // The shifted full bitmap masks out pixels whose source lies outside the area. With d = (3,
    // 0), columns 0 to 2 are ignored: the region may have moved pixels there from x below 0, which
    // the model never recorded.
    EXPECT_EQ(pixelsOf(t) & shifted(~Bitmap(), d), shifted(pa, d));

    // The box list of a region installed as it is gives the same region; a shuffled one is
    // united box by box.
    Region copy;
    copy.setBoxes(u.extentsBox(), u.numRects(), u.boxes());
    expectWellFormed(copy);
    EXPECT_EQ(copy, u);
    std::vector<RgnRect> shuffled(u.boxes(), u.boxes() + u.numRects());
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    copy.setBoxes(u.extentsBox(), static_cast<int>(shuffled.size()), shuffled.data());
    expectWellFormed(copy);
    EXPECT_EQ(copy, u);
  }
}

TEST(Region, CopiesAndMoves) {
  std::vector<Rect> rects = {{0, 0, 10, 10}, {20, 0, 30, 10}, {5, 20, 15, 30}};
  Region a = regionOf(rects);
  Region copy(a);
  EXPECT_EQ(copy, a);
  Region moved(std::move(copy));
  EXPECT_EQ(moved, a);
  // A moved-from region is not merely valid but empty, and stays usable.
  EXPECT_TRUE(copy.isEmpty()); // NOLINT(bugprone-use-after-move)
  Region assigned(Rect(0, 0, 1, 1));
  assigned = std::move(moved);
  EXPECT_EQ(assigned, a);
  EXPECT_TRUE(moved.isEmpty()); // NOLINT(bugprone-use-after-move)
  Region other(Rect(1, 2, 3, 4));
  assigned.swap(other);
  EXPECT_EQ(other, a);
  EXPECT_EQ(assigned, Region(Rect(1, 2, 3, 4)));
  const Region& same = assigned;
  assigned = same;  // assignment to itself keeps the region
  EXPECT_EQ(assigned.numRects(), 1);
}

TEST(Region, ShapesOfEmptyAndOneBoxRegions) {
  Region empty;
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_EQ(empty.numRects(), 0);
  Region one(Rect(1, 2, 3, 4));
  EXPECT_EQ(one.numRects(), 1);
  EXPECT_EQ(one.boxes()[0], RgnRect(1, 2, 3, 4));
  EXPECT_EQ(one.extents(), Rect(1, 2, 3, 4));
  // Empty regions are equal whatever their collapsed extents.
  Region emptyElsewhere;
  // The far corner collapses onto the near one, giving 7,8,7,8. The equality below therefore has
  // to ignore extents when both regions are empty.
  emptyElsewhere.setBoxes(RgnRect(7, 8, 9, 10), 0, nullptr);
  EXPECT_EQ(emptyElsewhere.extentsBox(), RgnRect(7, 8, 7, 8));
  EXPECT_EQ(emptyElsewhere, empty);
  EXPECT_NE(one, empty);
}

TEST(Region, RectsAreClampedTo16Bits) {
  EXPECT_EQ(Region(Rect(-40000, 0, 40000, 1)).extents(), Rect(-32768, 0, 32767, 1));
  EXPECT_TRUE(Region(Rect(5, 0, 5, 10)).isEmpty());
  EXPECT_TRUE(Region(Rect(40000, 0, 50000, 10)).isEmpty()); // both ends clamp onto 32767
  EXPECT_TRUE(Region(Rect(10, 0, 5, 10)).isEmpty());        // inverted
}

TEST(Region, AddRects) {
  Region r(Rect(0, 0, 5, 5));
  // With a count of 0 the null list must not be read and the region keeps its box.
  r.addRects(0, nullptr);
  EXPECT_EQ(r, Region(Rect(0, 0, 5, 5)));

  // x2 is exclusive, so boxes that share x = 10 leave no gap and become one.
  Rect touching[] = {{0, 0, 10, 10}, {10, 0, 20, 10}};
  Region side;
  side.addRects(2, touching);
  EXPECT_EQ(side.numRects(), 1);
  EXPECT_EQ(side.extents(), Rect(0, 0, 20, 10));

  // The first rect overlaps and reaches below, which makes a second band from y = 10 to 20. The
  // second has no width and must add nothing; expectWellFormed would catch it, as it lies outside
  // the bitmap.
  Rect more[] = {{5, 0, 15, 20}, {100, 100, 100, 120}};
  side.addRects(2, more);
  expectWellFormed(side);
  EXPECT_EQ(pixelsOf(side), pixelsOf(std::vector<Rect>{touching[0], touching[1], more[0]}));
}

TEST(Region, SetBoxes) {
  Region r = regionOf({{0, 0, 10, 10}, {20, 0, 30, 10}, {0, 20, 5, 25}});
  std::vector<RgnRect> list(r.boxes(), r.boxes() + r.numRects());
  RgnRect extents = r.extentsBox();

  // Count 1 gives the extents alone; count 0 the empty region with collapsed extents.
  Region one;
  // The first listed box equals these extents, so the one-box form applies.
  one.setBoxes(RgnRect(0, 0, 10, 10), 1, list.data());
  EXPECT_EQ(one, Region(Rect(0, 0, 10, 10)));
  EXPECT_EQ(one.numRects(), 1);
  one.setBoxes(extents, 0, nullptr);
  EXPECT_TRUE(one.isEmpty());

  // Storage of the right size is reused; a region may take its own boxes.
  Region target = regionOf({{0, 0, 1, 1}, {0, 5, 1, 6}, {0, 9, 1, 10}, {0, 12, 1, 13}});
  target.setBoxes(extents, static_cast<int>(list.size()), list.data());
  EXPECT_EQ(target, r);
  // The arguments point into the target itself, so its boxes must not be freed or overwritten
  // before they have been read.
  target.setBoxes(target.extentsBox(), target.numRects(), target.boxes());
  EXPECT_EQ(target, r);
  target.setBoxes(target.extentsBox(), 0, nullptr);
  EXPECT_TRUE(target.isEmpty());
  // Collapsed onto the near corner of the extents it had, 0,0 to 30,25.
  EXPECT_EQ(target.extentsBox(), RgnRect(0, 0, 0, 0));
  target.setBoxes(extents, static_cast<int>(list.size()), list.data());
  EXPECT_EQ(target, r);
}

TEST(Region, SetBoxesRepairsListsNotInBandedForm) {
  // The expected result is the union of the listed boxes, whatever extents were passed. The
  // overlapping pair is one box since the second lies inside the first, and a single box wins over
  // extents that differ from it. That is unlike the wire form, where a count of 1 carries extents
  // only.
  struct Case {
    const char* what;
    RgnRect extents;
    std::vector<RgnRect> boxes;
  } cases[] = {
      {"overlapping boxes", {0, 0, 10, 10}, {{0, 0, 10, 10}, {5, 5, 10, 10}}},
      {"touching boxes in a band", {0, 0, 20, 10}, {{0, 0, 10, 10}, {10, 0, 20, 10}}},
      {"bands out of order", {0, 0, 10, 30}, {{0, 20, 10, 30}, {0, 0, 10, 10}}},
      {"empty box", {0, 0, 10, 10}, {{0, 0, 10, 10}, {3, 3, 3, 3}}},
      {"extents too small", {0, 0, 5, 5}, {{0, 0, 10, 10}, {0, 20, 10, 30}}},
      {"extents too large", {0, 0, 50, 50}, {{0, 0, 10, 10}, {0, 20, 10, 30}}},
      {"one box unlike extents", {0, 0, 50, 50}, {{1, 1, 2, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Rect> rects(c.boxes.begin(), c.boxes.end());
    Region r;
    r.setBoxes(c.extents, static_cast<int>(c.boxes.size()), c.boxes.data());
    expectWellFormed(r);
    EXPECT_EQ(r, regionOf(rects));
  }
}

TEST(Region, TranslationClampsAtThe16BitEdge) {
  Region r = regionOf(
      {{32700, 0, 32720, 10}, {32740, 0, 32765, 10}, {32757, 20, 32767, 30}, {0, 20, 10, 30}});
  r.translate(Point(10, 0));
  expectWellFormed(r);
  // The second box passes 32767 and is clamped, the third lies wholly beyond and is dropped.
  EXPECT_EQ(r, regionOf({{32710, 0, 32730, 10}, {32750, 0, 32767, 10}, {10, 20, 20, 30}}));

  // The middle box would span x from -32868 to -32800; both ends clamp to -32768, so it vanishes.
  // The first only loses its part below the edge.
  Region low = regionOf({{-32768, -32768, -32600, -32600}, {-32768, 0, -32700, 5}, {0, 0, 5, 5}});
  low.translate(Point(-100, -100));
  expectWellFormed(low);
  EXPECT_EQ(low, regionOf({{-32768, -32768, -32700, -32700}, {-100, -100, -95, -95}}));

  Region gone(Rect(0, 0, 10, 10));
  // The sum has to be clamped before it is narrowed: the low 16 bits of 1 << 30 are zero, so
  // narrowing first would leave the box where it was.
  gone.translate(Point(1 << 30, 0));
  EXPECT_TRUE(gone.isEmpty());
  gone = Region(Rect(0, 0, 10, 10));
  gone.translate(Point(-(1 << 30), 5));
  EXPECT_TRUE(gone.isEmpty());

  Region plain(Rect(0, 0, 10, 10));
  // This lands exactly on the limits, 32757 + 10 = 32767 and 0 - 32768 = -32768, so nothing is
  // cut.
  plain.translate(Point(32757, -32768));
  EXPECT_EQ(plain, Region(Rect(32757, -32768, 32767, -32758)));
}

TEST(Region, SnappedToGrid) {
  // Lower edges round down even when negative: -1 goes to -16, where plain integer division would
  // give 0. With origin 3,1 and steps 10,4 the grid lines are x = 3, 13 and y = 1, 5, 9, so 5,5 to
  // 6,6 becomes 3,5 to 13,9. In the last case 32767 rounds up to 32768 and is clamped back.
  struct Case {
    Rect box;
    Point multipleOf, origin;
    Rect expected;
  } cases[] = {
      {{1, 1, 17, 17}, {16, 16}, {0, 0}, {0, 0, 32, 32}},
      {{-1, -1, 0, 0}, {16, 16}, {0, 0}, {-16, -16, 0, 0}},
      {{0, 0, 16, 16}, {16, 16}, {0, 0}, {0, 0, 16, 16}},
      {{5, 5, 6, 6}, {10, 4}, {3, 1}, {3, 5, 13, 9}},
      {{-32768, 0, 32767, 1}, {16, 16}, {0, 0}, {-32768, 0, 32767, 16}},
  };
  for (const Case& c : cases) {
    Region snapped = Region(c.box).snappedToGrid(c.multipleOf, c.origin);
    EXPECT_EQ(snapped, Region(c.expected));
  }
  // Snapped boxes that meet are united.
  Region two = regionOf({{1, 1, 2, 2}, {20, 20, 21, 21}}).snappedToGrid(Point(16, 16), Point(0, 0));
  expectWellFormed(two);
  // The two squares share only the corner 16,16, so they remain two boxes in two bands.
  EXPECT_EQ(two, regionOf({{0, 0, 16, 16}, {16, 16, 32, 32}}));
}

TEST(Region, TilesPartitionTheRegion) {
  Region one(Rect(0, 0, 100, 40));
  std::vector<Rect> tiles;
  // The box has 4000 pixels, above the limit, so rows are 16 high and tiles 1024 / 16 = 64 wide.
  // The remainders are 36 wide at the right and 8 high at the bottom.
  for (Region::TileIterator it(one, 1024, 16); !it.done(); it.next())
    tiles.push_back(it.tile());
  std::vector<Rect> expected = {{0, 0, 64, 16},  {64, 0, 100, 16},  {0, 16, 64, 32},
                                {64, 16, 100, 32}, {0, 32, 64, 40}, {64, 32, 100, 40}};
  EXPECT_EQ(tiles, expected);

  std::mt19937 rng(99);
  for (int round = 0; round < 50; ++round) {
    // Coordinates stay within the bitmap here, so that its bit count equals the region's area.
    std::vector<Rect> rects = randomRects(rng, 10, 0, Side);
    Region r = regionOf(rects);
    // At least 64, which is 8 squared, the smallest maxArea allowed for a multiple of 8.
    int maxArea = 64 + static_cast<int>(rng() % 400);
    Region covered;
    long area = 0;
    for (Region::TileIterator it(r, maxArea, 8); !it.done(); it.next()) {
      Rect t = it.tile();
      ASSERT_FALSE(t.isEmpty());
      // The sum reveals tiles that overlap, which the union alone would hide.
      area += static_cast<long>(t.width()) * t.height();
      covered.unite(Region(t));
    }
    EXPECT_EQ(covered, r);
    EXPECT_EQ(area, static_cast<long>(pixelsOf(r).count()));
  }

  // A narrow box: tiles as wide as the box and taller.
  tiles.clear();
  Region narrow(Rect(0, 0, 10, 100));
  // 256 / 10 gives 25 rows, rounded down to 24 as a multiple of 8; the last tile takes the 4 rows
  // left.
  for (Region::TileIterator it(narrow, 256, 8); !it.done(); it.next())
    tiles.push_back(it.tile());
  EXPECT_EQ(tiles, (std::vector<Rect>{{0, 0, 10, 24}, {0, 24, 10, 48}, {0, 48, 10, 72},
                                      {0, 72, 10, 96}, {0, 96, 10, 100}}));
}

TEST(Region, Describe) {
  plat::DString text;
  regionOf({{0, 0, 10, 10}, {20, 0, 30, 10}}).describe(text);
  // Appended to the same string: describe does not clear what is there, and an empty region has no
  // rect lines.
  Region().describe(text);
  EXPECT_STREQ(text.get(), "num rects   2 extents 0,0 to 30,10\n"
                           "    rect 0,0 to 10,10\n"
                           "    rect 20,0 to 30,10\n"
                           "num rects   0 extents 0,0 to 0,0\n");
}

std::vector<uint8_t> wire(const Region& r) {
  rdr::MemOutStream out;
  r.write(out);
  return std::vector<uint8_t>(out.data(), out.data() + out.length());
}

Region fromWire(const std::vector<uint8_t>& bytes) {
  rdr::MemInStream in(bytes.data(), static_cast<int>(bytes.size()));
  Region r;
  int state = -1;
  r.read(in, &state);
  // The state has to be back at -1 and no byte left over, so the read took exactly one region.
  EXPECT_EQ(state, -1);
  EXPECT_EQ(in.nUnread(), 0);
  return r;
}

TEST(RegionWire, Forms) {
  // Even an empty region sends its extents, so the shortest form is 10 bytes: the count and four
  // coordinates.
  EXPECT_EQ(wire(Region()), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  Region collapsed;
  collapsed.setBoxes(RgnRect(7, -8, 9, 10), 0, nullptr);
  // The collapsed corner 7,-8 is sent twice; -8 is 0xfff8 in big-endian two's complement.
  EXPECT_EQ(wire(collapsed), (std::vector<uint8_t>{0, 0, 0, 7, 0xff, 0xf8, 0, 7, 0xff, 0xf8}));
  EXPECT_EQ(wire(Region(Rect(-1, 2, 300, 4))),
            (std::vector<uint8_t>{0, 1, 0xff, 0xff, 0, 2, 1, 0x2c, 0, 4}));
  EXPECT_EQ(wire(regionOf({{0, 0, 1, 1}, {2, 0, 3, 1}})),
            (std::vector<uint8_t>{0, 2, 0, 0, 0, 0, 0, 3, 0, 1,  // count, extents
                                  0, 0, 0, 0, 0, 1, 0, 1,        // first box
                                  0, 2, 0, 0, 0, 3, 0, 1}));     // second box
}

TEST(RegionWire, RoundTrip) {
  std::mt19937 rng(7);
  for (int round = 0; round < 100; ++round) {
    // The range exceeds 16 bits, so the rects are clamped on entry and some boxes lie on the very
    // edge.
    Region r = regionOf(randomRects(rng, 20, -40000, 40000));
    Region back = fromWire(wire(r));
    expectWellFormed(back);
    EXPECT_EQ(back, r);
    EXPECT_EQ(back.numRects(), r.numRects());
  }
}

TEST(RegionWire, CountsOfNoneOrOneTakeTheExtents) {
  // A count of 0 does not by itself mean empty: the extents decide. 1,2 to 3,4 is a box under
  // either count, while extents without width or inverted ones give the empty region.
  struct Case {
    std::vector<uint8_t> bytes;
    Region expected;
  } cases[] = {
      {{0, 0, 0, 1, 0, 2, 0, 3, 0, 4}, Region(Rect(1, 2, 3, 4))},
      {{0, 1, 0, 1, 0, 2, 0, 3, 0, 4}, Region(Rect(1, 2, 3, 4))},
      {{0, 1, 0, 1, 0, 2, 0, 1, 0, 4}, Region()},
      {{0, 0, 0, 5, 0, 5, 0, 1, 0, 1}, Region()}, // inverted
  };
  for (const Case& c : cases) {
    Region r = fromWire(c.bytes);
    expectWellFormed(r);
    EXPECT_EQ(r, c.expected);
  }
}

TEST(RegionWire, BoxListsNotInBandedFormAreRepaired) {
  // Two overlapping boxes and extents that match neither.
  std::vector<uint8_t> bytes = {0, 2, 0, 0, 0, 0, 0, 1, 0, 1,
                                0, 0, 0, 0, 0, 10, 0, 10,
                                0, 5, 0, 5, 0, 20, 0, 20};
  // The stated extents are 0,0 to 1,1, and must be replaced by the true bounds 0,0 to 20,20.
  Region r = fromWire(bytes);
  expectWellFormed(r);
  EXPECT_EQ(r, regionOf({{0, 0, 10, 10}, {5, 5, 20, 20}}));
}

TEST(RegionWire, ReadResumesAtEverySplitPoint) {
  Region original = regionOf({{0, 0, 10, 10}, {20, 0, 30, 10}, {0, 20, 5, 25}, {10, 20, 15, 25},
                              {-30, 40, -20, 50}});
  ASSERT_EQ(original.numRects(), 5);
  std::vector<uint8_t> bytes = wire(original);
  for (size_t split = 0; split <= bytes.size(); ++split) {
    SCOPED_TRACE(split);
    testsupport::ChunkInStream in;
    in.feed(bytes.data(), split);
    // Starts with a box of its own, which the read must replace and not add to.
    Region r(Rect(1, 1, 2, 2));
    int state = -1;
    try {
      r.read(in, &state);
      ASSERT_EQ(split, bytes.size());
    } catch (rdr::BlockException&) {
      ASSERT_LT(split, bytes.size());
      // The region holds the complete boxes in between.
      if (split >= 10) {
        // The header takes 10 bytes and each box 8, so a split at 27 leaves two whole boxes and
        // one byte of the third: (27 - 10) / 8 = 2.
        ASSERT_EQ(state, static_cast<int>((split - 10) / 8));
        ASSERT_EQ(r.numRects(), state);
        for (int i = 0; i < state; ++i)
          EXPECT_EQ(r.boxes()[i], original.boxes()[i]);
      }
      in.feed(bytes.data() + split, bytes.size() - split);
      // The same state goes in again. The stream stepped back to its checkpoint, so a box cut in
      // the middle is read again from its first byte.
      r.read(in, &state);
    }
    EXPECT_EQ(state, -1);
    EXPECT_EQ(r, original);
  }
}

TEST(RegionWire, RegionsBeyondTheCountAreWrittenAsTheirExtents) {
  // Five rows of 16383 separate boxes.
  std::vector<Rect> rects;
  // Gaps of one pixel in both directions keep boxes and bands from merging. That makes 81915
  // boxes, more than a 16-bit count holds, and the largest x is 32765, still within range.
  for (int row = 0; row < 5; ++row)
    for (int i = 0; i < 16383; ++i)
      rects.emplace_back(2 * i, 2 * row, 2 * i + 1, 2 * row + 1);
  Region big = regionOf(rects);
  ASSERT_GT(big.numRects(), 65535);
  Region back = fromWire(wire(big));
  EXPECT_EQ(back, Region(big.extents()));
}

TEST(RegionDeathTest, TilingNeedsAPositiveMultipleWithinMaxArea) {
  Region big(Rect(0, 0, 100, 100));
  EXPECT_DEATH(Region::TileIterator(big, 64, 0), "multipleOf > 0");
  // 64 / 16 is 4, less than 16, so not even one square tile would fit the limit.
  EXPECT_DEATH(Region::TileIterator(big, 64, 16), "maxArea / multipleOf >= multipleOf");
  // Boxes below maxArea need no multiple.
  Region two(Rect(0, 0, 2, 2));
  // The box has 4 pixels, below 64, so it is handed out whole and the zero multiple is not used.
  Region::TileIterator small(two, 64, 0);
  EXPECT_EQ(small.tile(), Rect(0, 0, 2, 2));
  EXPECT_DEATH(Region(Rect(0, 0, 1, 1)).snappedToGrid(Point(0, 16), Point(0, 0)),
               "multipleOf.x > 0");
}

} // namespace
