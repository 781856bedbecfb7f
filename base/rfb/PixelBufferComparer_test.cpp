#include "base/rfb/PixelBufferComparer.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "base/plat/DString.h"
#include "testsupport/ParamOverride.h"

namespace rfb {
void PrintTo(const Region& region, std::ostream* os) {
  plat::DString text;
  region.describe(text);
  *os << text.str();
}
} // namespace rfb

namespace {

using rfb::FullFramePixelBuffer;
using rfb::ManagedPixelBuffer;
using rfb::PixelBufferComparer;
using rfb::PixelFormat;
using rfb::Point;
using rfb::Rect;
using rfb::Region;
using rfb::RgnRect;
using rfb::UpdateInfo;
using testsupport::ParamOverride;

const PixelFormat rgb24(24, 24, false, true, 255, 255, 255, 16, 8, 0);

// The pixels of a buffer's rect, row by row: the slow model the comparer must agree with.
struct Frame {
  explicit Frame(const FullFramePixelBuffer& pb) : rect(pb.getRect()) {
    for (int y = rect.y1; y < rect.y2; ++y)
      for (int x = rect.x1; x < rect.x2; ++x)
        pixels.push_back(pb.getPixel(Point(x, y)));
  }
  uint32_t& at(int x, int y) {
    return pixels[static_cast<size_t>(y - rect.y1) * rect.width() + (x - rect.x1)];
  }
  bool operator==(const Frame& f) const { return rect == f.rect && pixels == f.pixels; }

  Rect rect;
  std::vector<uint32_t> pixels;
};

template <typename F>
void forEachPixel(const Region& region, F&& f) {
  const RgnRect* boxes = region.boxes();
  for (int i = 0; i < region.numRects(); ++i)
    for (int y = boxes[i].y1; y < boxes[i].y2; ++y)
      for (int x = boxes[i].x1; x < boxes[i].x2; ++x)
        f(x, y);
}

// The 16 x 16 blocks of each box of area, counted from the box's corner, that hold a pixel
// differing between before and after.
Region changedBlocks(Frame before, Frame after, const Region& area) {
  Region blocks;
  const RgnRect* boxes = area.boxes();
  for (int i = 0; i < area.numRects(); ++i)
    for (int by = boxes[i].y1; by < boxes[i].y2; by += 16)
      for (int bx = boxes[i].x1; bx < boxes[i].x2; bx += 16) {
        Rect block(bx, by, std::min(bx + 16, int(boxes[i].x2)), std::min(by + 16, int(boxes[i].y2)));
        bool differs = false;
        forEachPixel(Region(block), [&](int x, int y) { differs |= before.at(x, y) != after.at(x, y); });
        if (differs)
          blocks.unite(Region(block));
      }
  return blocks;
}

// A comparer whose copy equals the source.
struct Primed {
  explicit Primed(FullFramePixelBuffer& source) {
    comparer.setSource(&source);
    comparer.copyFromSource(comparer.syncGeometry(nullptr));
  }
  // The changed region of an update that claims the given area changed.
  Region compare(const Region& claimed) {
    UpdateInfo update;
    update.changed = claimed;
    comparer.compare(&update);
    EXPECT_TRUE(update.copied.isEmpty());
    return update.changed;
  }

  PixelBufferComparer comparer;
};

// Pixels from a small palette, so that many writes leave a pixel as it was.
uint32_t randomPixel(std::mt19937& rng, const PixelFormat& pf) {
  static const uint32_t palette[] = {0, 0xffffffff, 0x12345678, 0x87654321};
  uint32_t mask = pf.bpp == 32 ? 0xffffffff : (1u << pf.bpp) - 1;
  return palette[rng() % 4] & mask;
}

Rect randomRect(std::mt19937& rng, const Rect& within, int margin) {
  auto coord = [&](int lo, int hi) { return lo - margin + int(rng() % unsigned(hi - lo + 2 * margin + 1)); };
  int x1 = coord(within.x1, within.x2), x2 = coord(within.x1, within.x2);
  int y1 = coord(within.y1, within.y2), y2 = coord(within.y1, within.y2);
  return Rect(std::min(x1, x2), std::min(y1, y2), std::max(x1, x2) + 1, std::max(y1, y2) + 1);
}

void scribble(std::mt19937& rng, FullFramePixelBuffer& pb) {
  switch (rng() % 4) {
  case 0: // nothing
    break;
  case 1:
    for (int n = 1 + rng() % 3; n > 0; --n)
      pb.setPixel(Point(pb.getRect().x1 + rng() % pb.width(), pb.getRect().y1 + rng() % pb.height()),
                  randomPixel(rng, pb.getPF()));
    break;
  default:
    for (int n = 1 + rng() % 3; n > 0; --n)
      pb.fillRect(randomRect(rng, pb.getRect(), 4), randomPixel(rng, pb.getPF()));
  }
}

void fillRandom(std::mt19937& rng, FullFramePixelBuffer& pb) {
  forEachPixel(Region(pb.getRect()), [&](int x, int y) { pb.setPixel(Point(x, y), randomPixel(rng, pb.getPF())); });
}

// A source over memory whose rows are stride pixels apart, wider than the rect as a capture
// buffer's rows are; the bytes past each row's end are noise that nobody may compare or copy.
struct StridedSource {
  StridedSource(const PixelFormat& pf, const Rect& rect, int stride)
      : rowBytes(size_t(rect.width()) * pf.bpp / 8), strideBytes(size_t(stride) * pf.bpp / 8),
        memory(strideBytes * rect.height()), pb(pf, rect, nullptr, memory.data(), stride) {}
  void stirPadding(std::mt19937& rng) {
    for (size_t row = 0; row < memory.size() / strideBytes; ++row)
      for (size_t i = rowBytes; i < strideBytes; ++i)
        memory[row * strideBytes + i] = uint8_t(rng());
  }

  size_t rowBytes, strideBytes;
  std::vector<uint8_t> memory;
  FullFramePixelBuffer pb;
};

const PixelFormat* const formats[] = {&PixelFormat::rgb888(), &rgb24, &PixelFormat::rgb565(),
                                      &PixelFormat::rgb222()};

// Random frames, changes and claimed areas: the comparer reports exactly the blocks of the claimed
// area that differ from what it saw there last, and refreshes its copy there and nowhere else.
TEST(PixelBufferComparer, ReportsTheBlocksThatDifferAgainstAModel) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 300; ++trial) {
    const PixelFormat& pf = *formats[trial % 4];
    Rect rect = Rect(0, 0, 1 + rng() % 70, 1 + rng() % 50).translated(Point(rng() % 41 - 20, rng() % 41 - 20));
    // Every other trial the source's rows are wider than its rect.
    StridedSource strided(pf, rect, rect.width() + (trial % 2 ? 1 + int(rng() % 20) : 0));
    FullFramePixelBuffer& source = strided.pb;
    fillRandom(rng, source);
    strided.stirPadding(rng);
    Primed primed(source);
    Frame seen(source); // what the comparer last saw of each pixel

    for (int round = 0; round < 6; ++round) {
      scribble(rng, source);
      strided.stirPadding(rng);
      Region claimed;
      if (rng() % 3 == 0)
        claimed = Region(rect);
      else
        for (int n = 1 + rng() % 3; n > 0; --n)
          claimed.unite(Region(randomRect(rng, rect, 10)));
      Region area;
      area.setIntersection(claimed, Region(rect));

      Frame now(source);
      Region expected = changedBlocks(seen, now, area);
      ASSERT_EQ(primed.compare(claimed), expected) << "trial " << trial << " round " << round;
      forEachPixel(area, [&](int x, int y) { seen.at(x, y) = now.at(x, y); });
    }
    // Whatever was left unclaimed shows up now.
    ASSERT_EQ(primed.compare(Region(rect)), changedBlocks(seen, Frame(source), Region(rect)));
    ASSERT_TRUE(primed.compare(Region(rect)).isEmpty());
  }
}

// Honest updates with copies: a receiver that held the old frame and applies the update (copy
// first, then the changed pixels) holds the new frame, and no pixel is sent both ways.
TEST(PixelBufferComparer, UpdatesWithCopiesRebuildTheFrame) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 300; ++trial) {
    ParamOverride simple("SimpleRegions", trial % 2 ? "1" : "0");
    const PixelFormat& pf = *formats[trial % 4];
    Rect rect(0, 0, 1 + rng() % 70, 1 + rng() % 50);
    ManagedPixelBuffer source(pf, rect);
    fillRandom(rng, source);
    Primed primed(source);

    for (int round = 0; round < 4; ++round) {
      Frame before(source);
      UpdateInfo update;
      Rect dest = randomRect(rng, rect, 10);
      update.copyDelta = Point(rng() % 31 - 15, rng() % 31 - 15);
      source.copyRect(dest, update.copyDelta);
      update.copied = Region(dest);
      Rect scribbled = randomRect(rng, rect, 4);
      source.fillRect(scribbled, randomPixel(rng, pf));
      update.changed = Region(scribbled);
      // The parts of dest whose source lay outside were left as they were: claim them too.
      update.changed.unite(Region(dest));

      primed.comparer.compare(&update);
      Region both;
      both.setIntersection(update.copied, update.changed);
      EXPECT_TRUE(both.isEmpty());
      Frame now(source), received = before;
      forEachPixel(update.copied, [&](int x, int y) {
        received.at(x, y) = before.at(x - update.copyDelta.x, y - update.copyDelta.y);
      });
      forEachPixel(update.changed, [&](int x, int y) { received.at(x, y) = now.at(x, y); });
      ASSERT_TRUE(received == now) << "trial " << trial << " round " << round;
      ASSERT_TRUE(primed.compare(Region(rect)).isEmpty());
    }
  }
}

TEST(PixelBufferComparer, BlocksStartAtEachComparedRect) {
  struct Case {
    Rect frame;
    Rect claimed;
    Point pixel; // changed, unless outside the frame
    Rect block;
  } cases[] = {
      {{0, 0, 20, 20}, {0, 0, 20, 20}, {-1, -1}, {}},
      {{0, 0, 20, 20}, {0, 0, 20, 20}, {3, 3}, {0, 0, 16, 16}},
      {{0, 0, 20, 20}, {0, 0, 20, 20}, {17, 18}, {16, 16, 20, 20}},
      {{0, 0, 40, 20}, {5, 0, 40, 16}, {20, 0}, {5, 0, 21, 16}},
      {{0, 0, 40, 20}, {5, 0, 40, 16}, {21, 3}, {21, 0, 37, 16}},
      {{0, 0, 40, 20}, {5, 0, 40, 16}, {38, 15}, {37, 0, 40, 16}},
      {{0, 0, 40, 20}, {5, 0, 40, 16}, {4, 3}, {}}, // outside the claim: not seen
      {{-8, -8, 24, 24}, {-8, -8, 24, 24}, {8, 8}, {8, 8, 24, 24}},
  };
  for (const Case& c : cases) {
    ManagedPixelBuffer source(PixelFormat::rgb888(), c.frame);
    source.fillRect(c.frame, 0x101010);
    Primed primed(source);
    if (c.frame.encloses(Rect(c.pixel.x, c.pixel.y, c.pixel.x + 1, c.pixel.y + 1)))
      source.setPixel(c.pixel, 0xff0000);
    EXPECT_EQ(primed.compare(Region(c.claimed)), Region(c.block)) << c.pixel.x << "," << c.pixel.y;
  }
}

TEST(PixelBufferComparer, SimpleRegionsGrowsRunsOverSolidBlocks) {
  // Blocks left to right: solid, changed, solid, solid of another colour, two colours, solid.
  ManagedPixelBuffer source(PixelFormat::rgb565(), Rect(0, 0, 96, 20));
  source.fillRect(Rect(0, 0, 96, 20), 0x1111);
  source.fillRect(Rect(48, 0, 64, 16), 0x2222);
  source.setPixel(Point(70, 15), 0x3333);
  for (const char* value : {"0", "1"}) {
    ParamOverride simple("SimpleRegions", value);
    Primed primed(source);
    source.setPixel(Point(20, 5), value[0] == '1' ? 0x4444 : 0x5555);
    Region expected(Rect(16, 0, value[0] == '1' ? 64 : 32, 16));
    EXPECT_EQ(primed.compare(Region(source.getRect())), expected) << value;
  }
}

TEST(PixelBufferComparer, FollowsTheSourcesFormatAndSize) {
  ManagedPixelBuffer source(PixelFormat::rgb888(), Rect(0, 0, 100, 100));
  source.fillRect(source.getRect(), 0x203040);
  Primed primed(source);

  // A new format: everything counts as changed, the copy is dropped, and the new pixels are
  // taken in.
  source.setPF(PixelFormat::bgr888());
  source.fillRect(source.getRect(), 0x405060);
  UpdateInfo update;
  update.copied = Region(Rect(0, 0, 10, 10));
  update.copyDelta = Point(5, 5);
  primed.comparer.compare(&update);
  EXPECT_EQ(update.changed, Region(source.getRect()));
  EXPECT_TRUE(update.copied.isEmpty());
  EXPECT_EQ(update.copyDelta, Point(0, 0));
  EXPECT_TRUE(primed.compare(Region(source.getRect())).isEmpty());

  // Grown at the same corner: the new strip is changed and taken in, the old pixels are kept.
  source.keepPixelsOnResize = true;
  source.setSize(120, 100);
  source.fillRect(Rect(100, 0, 120, 100), 0x777777);
  EXPECT_EQ(primed.comparer.syncGeometry(nullptr), Region(Rect(100, 0, 120, 100)));
  primed.comparer.copyFromSource(Region(Rect(100, 0, 120, 100)));
  source.setSize(140, 100);
  source.fillRect(Rect(120, 0, 140, 100), 0x888888);
  // The strip is new; the block 112-128 was compared before the strip was taken in.
  EXPECT_EQ(primed.compare(Region(source.getRect())), Region(Rect(112, 0, 140, 100)));
  EXPECT_TRUE(primed.compare(Region(source.getRect())).isEmpty());

  // Without a source the copy is emptied: the next source is new everywhere.
  primed.comparer.setSource(nullptr);
  primed.comparer.setSource(&source);
  EXPECT_EQ(primed.comparer.syncGeometry(nullptr), Region(source.getRect()));
}

TEST(PixelBufferComparer, CopiesFromOutsideTheFrameBecomeChanged) {
  ManagedPixelBuffer source(PixelFormat::rgb888(), Rect(0, 0, 64, 64));
  std::mt19937 rng(3);
  fillRandom(rng, source);
  Primed primed(source);

  // Moved 16 to the right: the left 16 columns of the destination had their source outside.
  source.copyRect(Rect(0, 0, 32, 32), Point(16, 0));
  source.fillRect(Rect(0, 0, 16, 32), 0xabcdef);
  UpdateInfo update;
  update.copied = Region(Rect(0, 0, 32, 32));
  update.copyDelta = Point(16, 0);
  primed.comparer.compare(&update);
  EXPECT_EQ(update.copied, Region(Rect(16, 0, 32, 32)));
  EXPECT_EQ(update.copyDelta, Point(16, 0));
  EXPECT_EQ(update.changed, Region(Rect(0, 0, 16, 32)));

  // Every source outside: no copy is left, and its delta goes with it.
  update = UpdateInfo();
  update.copied = Region(Rect(0, 0, 16, 16));
  update.copyDelta = Point(100, 0);
  primed.comparer.compare(&update);
  EXPECT_TRUE(update.copied.isEmpty());
  EXPECT_EQ(update.copyDelta, Point(0, 0));
  EXPECT_TRUE(update.changed.isEmpty());
}

TEST(PixelBufferComparerDeathTest, BrokenInvariants) {
  ManagedPixelBuffer source(PixelFormat::rgb888(), Rect(0, 0, 10, 10));
  PixelBufferComparer unset;
  EXPECT_DEATH(unset.syncGeometry(nullptr), "'pb' failed at base/rfb/PixelBufferComparer:");
  Primed primed(source);
  Region changed;
  EXPECT_DEATH(primed.comparer.compareRect(Rect(0, 0, 11, 10), &changed),
               "pb->getRect\\(\\).encloses\\(r\\)' failed at base/rfb/PixelBufferComparer:[0-9]+: "
               "rect 0,0 to 11,10 outside pb 0,0 to 10,10");
}

} // namespace
