/*
 * Exercises pixel buffers, colour maps and the row copy helper through small buffers with
 * hand-computed contents. The buffer tests write recognisable pixels, change the format, size or
 * memory, then check addresses, strides, capacity and what survived. Strides count pixels while
 * capacities count bytes, so the expected values multiply by the pixel size in the second case.
 * Two small subclasses supply what the base classes leave to overriding: a colour map over a
 * vector and a buffer that records the grabs asked of it.
 */
#include "base/rfb/PixelBuffer.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "base/rfb/PixelCopy.h"
#include "base/rfb/Region.h"

namespace {

using rfb::Colour;
using rfb::ManagedPixelBuffer;
using rfb::PixelFormat;
using rfb::Point;
using rfb::Rect;

class VectorColourMap : public rfb::ColourMapRW {
public:
  explicit VectorColourMap(std::vector<Colour> entries_) : entries(std::move(entries_)) {}
  void lookup(int index, Colour* c) const override { *c = entries.at(index); }
  int numColours() const override { return static_cast<int>(entries.size()); }
  void set(int index, const Colour& c) override {
    // Writing past the end grows the map, which is what lets copyFrom fill a map that starts out
    // shorter than its source.
    if (index >= numColours())
      entries.resize(index + 1);
    entries[index] = c;
  }
  std::vector<Colour> entries;
};

// Fills every pixel with a value made of its coordinates.
void fillPattern(ManagedPixelBuffer& pb) {
  // y goes in bits 8 to 15 and x in bits 0 to 7, so (3, 2) gives 0x01000203 at 32 bits. The top
  // bit set keeps even (0, 0) distinct from cleared memory there; a 16-bit format drops it.
  // Coordinates from 256 up would repeat.
  const Rect& r = pb.getRect();
  for (int y = r.y1; y < r.y2; ++y)
    for (int x = r.x1; x < r.x2; ++x)
      pb.setPixel(Point(x, y), static_cast<uint32_t>((y & 0xff) << 8 | (x & 0xff)) | 0x01000000);
}

bool allZero(ManagedPixelBuffer& pb) {
  // Walks sizeBytes() as one run from the first pixel, which relies on the rows lying back to
  // back, with a stride equal to the width.
  int stride = 0;
  const uint8_t* p = pb.getPixelsR(pb.getRect(), &stride);
  for (size_t i = 0; i < pb.sizeBytes(); ++i)
    if (p[i])
      return false;
  return true;
}

TEST(PixelBuffer, EmptyBufferOwnsNoMemory) {
  ManagedPixelBuffer pb(PixelFormat::rgb888(), Rect(5, 5, 5, 5));
  EXPECT_EQ(pb.getCapacity(), 0u);
  // Starts at -1 so that the check for 0 proves the stride is written even though the returned
  // pointer is null.
  int stride = -1;
  EXPECT_EQ(pb.getPixelsRW(Rect(5, 5, 5, 5), &stride), nullptr);
  EXPECT_EQ(stride, 0);
  // An empty rect anywhere is no access at all.
  EXPECT_EQ(pb.getPixelsRW(Rect(100, 100, 100, 200), nullptr), nullptr);
}

TEST(PixelBuffer, PixelAddressesAndStride) {
  ManagedPixelBuffer pb(PixelFormat::rgb888(), Rect(10, 20, 30, 25));
  EXPECT_EQ(pb.getCapacity(), 20u * 5 * 4);
  int stride = 0;
  uint8_t* base = pb.getPixelsRW(pb.getRect(), &stride);
  EXPECT_EQ(stride, 20);
  // Three pixels right and two rows down from the corner (10, 20): (3 + 2 * 20) * 4 = 172 bytes
  // past the base.
  EXPECT_EQ(pb.getPixelsRW(Rect(13, 22, 14, 23), nullptr), base + (3 + 2 * 20) * 4);
}

TEST(PixelBuffer, PixelsByWidth) {
  struct Case {
    PixelFormat pf;
    uint32_t value, stored;
    std::vector<uint8_t> bytes; // as they lie in memory on this little-endian machine
  } cases[] = {
      {PixelFormat::rgb222(), 0x1234, 0x34, {0x34}},
      {PixelFormat::rgb565(), 0x123456, 0x3456, {0x56, 0x34}},
      {PixelFormat(24, 24, true, true, 255, 255, 255, 16, 8, 0), 0xAABBCCDD, 0xBBCCDD, {0xDD, 0xCC, 0xBB}},
      {PixelFormat::rgb888(), 0x11223344, 0x11223344, {0x44, 0x33, 0x22, 0x11}},
  };
  for (const Case& c : cases) {
    ManagedPixelBuffer pb(c.pf, Rect(0, 0, 3, 2));
    // The neighbours are later expected to be zero, so a write wider than the pixel, such as four
    // bytes for a 24-bit one, would show up in them.
    memset(pb.getPixelsRW(pb.getRect(), nullptr), 0, pb.sizeBytes());
    pb.setPixel(Point(1, 1), c.value);
    EXPECT_EQ(pb.getPixel(Point(1, 1)), c.stored);
    const uint8_t* at = pb.getPixelsR(Rect(1, 1, 2, 2), nullptr);
    EXPECT_EQ(std::vector<uint8_t>(at, at + c.bytes.size()), c.bytes);
    EXPECT_EQ(pb.getPixel(Point(0, 1)), 0u);
    EXPECT_EQ(pb.getPixel(Point(2, 1)), 0u);
  }
}

TEST(PixelBuffer, GetImageAndImageRect) {
  ManagedPixelBuffer pb(PixelFormat::rgb888(), Rect(100, 100, 110, 106));
  fillPattern(pb);
  // Out with a wider destination stride.
  std::vector<uint32_t> out(4 * 3, 0xdeadbeef);
  // Copies 3 x 2 pixels into rows of 4: out[3] is the gap after the first row and must keep its
  // filler, and out[4] begins the second row.
  pb.getImage(out.data(), Rect(102, 101, 105, 103), 4);
  EXPECT_EQ(out[0], pb.getPixel(Point(102, 101)));
  EXPECT_EQ(out[2], pb.getPixel(Point(104, 101)));
  EXPECT_EQ(out[3], 0xdeadbeefu);
  EXPECT_EQ(out[4], pb.getPixel(Point(102, 102)));

  // In from caller memory covering a rect that reaches outside the buffer: only the overlap is
  // written, taken from the matching part of the memory.
  std::vector<uint32_t> in(6 * 4);
  for (size_t i = 0; i < in.size(); ++i)
    in[i] = 0xff000000u | static_cast<uint32_t>(i);
  // The memory describes 6 x 4 pixels from (107, 98), and the overlap is 107-110 by 100-102. Pixel
  // (107, 100) therefore comes from row 2, column 0, and (109, 101) from row 3, column 2.
  pb.imageRect(Rect(107, 98, 113, 102), in.data());
  EXPECT_EQ(pb.getPixel(Point(107, 100)), in[2 * 6 + 0]);
  EXPECT_EQ(pb.getPixel(Point(109, 101)), in[3 * 6 + 2]);
  EXPECT_EQ(pb.getPixel(Point(106, 100)), 0x01000000u | 100 << 8 | 106);
  EXPECT_EQ(pb.getPixel(Point(107, 102)), 0x01000000u | 102 << 8 | 107);
  pb.imageRect(Rect(0, 0, 5, 5), in.data()); // wholly outside: nothing
}

TEST(PixelBuffer, WindowOntoAnotherBuffer) {
  ManagedPixelBuffer pb(PixelFormat::rgb565(), Rect(0, 0, 8, 8));
  fillPattern(pb);
  // The requested rect is clipped to the 8 x 8 parent, leaving 3 x 2 pixels, and is renumbered
  // from (0, 0). The stride stays the parent's 8 because both share the same memory, so window
  // pixel (2, 0) is parent pixel (7, 6).
  rfb::FullFramePixelBuffer window(pb, Rect(5, 6, 20, 20));
  EXPECT_EQ(window.getRect(), Rect(0, 0, 3, 2));
  EXPECT_EQ(window.getStride(), 8);
  EXPECT_EQ(window.getPixel(Point(1, 1)), pb.getPixel(Point(6, 7)));
  window.setPixel(Point(2, 0), 0x1234);
  EXPECT_EQ(pb.getPixel(Point(7, 6)), 0x1234u);
}

TEST(PixelBuffer, SetPFClearsOnlyOnChange) {
  ManagedPixelBuffer pb(PixelFormat::rgb888(), Rect(0, 0, 4, 4));
  fillPattern(pb);
  // Compares equal to the buffer's format on a little-endian machine, so setting it must leave the
  // pixels alone.
  PixelFormat same = PixelFormat::rgb888LE();
  pb.setPF(same);
  EXPECT_EQ(pb.getPixel(Point(3, 2)), 0x01000203u);

  pb.setPF(PixelFormat::rgb565());
  EXPECT_EQ(pb.getCapacity(), 64u) << "memory never shrinks";
  EXPECT_EQ(pb.sizeBytes(), 32u);
  EXPECT_EQ(pb.getStride(), 4);
  uint8_t* p = pb.getPixelsRW(pb.getRect(), nullptr);
  // Runs over the full capacity of 64 bytes, not just the 32 now in use, so leftovers of the old
  // format behind the pixels count as a failure.
  for (int i = 0; i < 64; ++i)
    ASSERT_EQ(p[i], 0) << i;
}

TEST(PixelBuffer, SetSizeAllocatesExactlyAndMayKeepPixels) {
  for (bool keep : {false, true}) {
    ManagedPixelBuffer pb(PixelFormat::rgb888(), Rect(10, 10, 110, 110));
    pb.keepPixelsOnResize = keep;
    fillPattern(pb);
    // The width changes, so kept rows must move to the new stride of 120; keeping the bytes in
    // place would shear the picture.
    pb.setSize(120, 100);
    EXPECT_EQ(pb.getRect(), Rect(10, 10, 130, 110));
    EXPECT_EQ(pb.getCapacity(), 120u * 100 * 4);
    EXPECT_EQ(pb.getStride(), 120);
    bool keptAll = true, stripZero = true;
    for (int y = 10; y < 110; ++y) {
      // Coordinates stay below 256, so the pattern is unique per pixel, and its top byte means a
      // cleared pixel cannot match it.
      for (int x = 10; x < 110; ++x)
        keptAll &= pb.getPixel(Point(x, y)) == (0x01000000u | (y << 8) | x);
      for (int x = 110; x < 130; ++x)
        stripZero &= pb.getPixel(Point(x, y)) == 0;
    }
    EXPECT_EQ(keptAll, keep);
    EXPECT_TRUE(stripZero);
    if (!keep) {
      EXPECT_TRUE(allZero(pb));
    }

    pb.setSize(50, 40);
    EXPECT_EQ(pb.getCapacity(), 50u * 40 * 4) << "shrinking allocates anew";
    // (59, 49) is the last pixel of the 50 x 40 rect at (10, 10), the one most easily lost when
    // shrinking.
    EXPECT_EQ(pb.getPixel(Point(59, 49)), keep ? 0x01000000u | 49 << 8 | 59 : 0u);
  }
}

TEST(PixelBuffer, SetDataAndReleaseData) {
  ManagedPixelBuffer pb(PixelFormat::rgb565(), Rect(1, 2, 5, 4));
  uint8_t* memory = new uint8_t[64]();
  // The buffer takes over the array, which may be larger than needed: 4 x 2 pixels of 2 bytes use
  // 16 of the 64.
  pb.setData(memory, 64);
  EXPECT_EQ(pb.getCapacity(), 64u);
  EXPECT_EQ(pb.getPixelsRW(Rect(1, 2, 2, 3), nullptr), memory);
  // Releasing resets the capacity to 0, so the size is passed as a number here. The new 8 x 4 rect
  // needs exactly those 64 bytes.
  pb.setRectAndData(Rect(0, 0, 8, 4), pb.releaseData(), 64);
  EXPECT_EQ(pb.getPixelsRW(Rect(0, 0, 1, 1), nullptr), memory);
  EXPECT_EQ(pb.getStride(), 8);
  uint8_t* released = pb.releaseData();
  EXPECT_EQ(released, memory);
  EXPECT_EQ(pb.getRect(), Rect(0, 0, 0, 0));
  EXPECT_EQ(pb.getCapacity(), 0u);
  EXPECT_EQ(pb.getStride(), 0);
  // Ownership came back with releaseData, so the array is freed here and must not be freed by the
  // buffer.
  delete[] released;
}

class GrabbingBuffer : public ManagedPixelBuffer {
public:
  using ManagedPixelBuffer::ManagedPixelBuffer;
  // Keeps the requested regions instead of fetching pixels, so a test can see what grabAll asked
  // for.
  void grabRegion(const rfb::Region& region) override { grabbed.push_back(region); }
  std::vector<rfb::Region> grabbed;
};

TEST(PixelBuffer, GrabAllAsksForTheWholeRect) {
  GrabbingBuffer pb(PixelFormat::rgb888(), Rect(3, 4, 20, 30));
  pb.grabAll();
  ASSERT_EQ(pb.grabbed.size(), 1u);
  EXPECT_EQ(pb.grabbed[0], rfb::Region(Rect(3, 4, 20, 30)));
  ManagedPixelBuffer plain(PixelFormat::rgb888(), Rect(0, 0, 2, 2));
  plain.grabAll();
  EXPECT_EQ(plain.getSharedMem(), nullptr);
}

TEST(PixelBufferDeathTest, BrokenInvariants) {
  ManagedPixelBuffer pb(PixelFormat::rgb888(), Rect(0, 0, 10, 10));
  EXPECT_DEATH(pb.getPixelsRW(Rect(0, 0, 11, 10), nullptr),
               "rect.encloses\\(r\\)' failed at base/rfb/PixelBuffer:[0-9]+: getPixelsRW out of "
               "bounds: 0,0 to 11,10 outside 0,0 to 10,10");
  // A right edge of 32768 is one past the largest 16-bit signed value and does not survive the
  // round trip through RgnRect.
  EXPECT_DEATH(ManagedPixelBuffer(PixelFormat::rgb222(), Rect(32760, 0, 32768, 1)),
               "Rect\\(RgnRect\\(rect\\)\\) == rect");
  // One byte short of the 10 * 10 * 4 = 400 the rect needs.
  EXPECT_DEATH(pb.setData(new uint8_t[399], 399), "capacity_ >= sizeBytes\\(\\)");
}

TEST(ColourMap, FindNearestAndCopy) {
  VectorColourMap map({{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {100, 100, 100}, {9, 9, 9},
                       {200, 200, 200}, {1, 1, 1}, {100, 100, 100}});
  // Entries 3 and 7 are both (100, 100, 100), so the tie must go to the lower index.
  EXPECT_EQ(map.findNearest({101, 99, 100}), 3) << "the lower of two equal entries";
  EXPECT_EQ(map.findNearest({250, 10, 0}), 1);
  EXPECT_EQ(map.findNearest({1, 1, 2}), 6);
  VectorColourMap empty({});
  // With no entries there is nothing to match, and the answer is still 0, an index that lookup
  // would reject.
  EXPECT_EQ(empty.findNearest({1, 2, 3}), 0);

  VectorColourMap copy({{7, 7, 7}});
  copy.copyFrom(map);
  ASSERT_EQ(copy.numColours(), 8);
  EXPECT_EQ(copy.entries[5].g, 200);
}

TEST(PixelCopy, RowsWithStrides) {
  // 3 x 2 pixels of 2 bytes from a source of stride 4 into a destination of stride 5.
  std::vector<uint16_t> src = {1, 2, 3, 90, 4, 5, 6, 91};
  std::vector<uint16_t> dst(10, 0xffff);
  // The 90 and 91 are source padding and must not arrive; the 0xffff after each destination row
  // must survive.
  rfb::copyPixelRows(src.data(), dst.data(), 3, 2, 2, 4, 5);
  EXPECT_EQ(dst, (std::vector<uint16_t>{1, 2, 3, 0xffff, 0xffff, 4, 5, 6, 0xffff, 0xffff}));
  // Stride 0 is the width; a row of no bytes copies nothing.
  std::vector<uint16_t> packed(6, 0);
  rfb::copyPixelRows(dst.data(), packed.data(), 3, 1, 2, 5, 0);
  EXPECT_EQ(packed, (std::vector<uint16_t>{1, 2, 3, 0, 0, 0}));
  // Null pointers are acceptable here because the width is 0, even though five rows are asked for.
  rfb::copyPixelRows(nullptr, nullptr, 0, 5, 2, 0, 0);
}

} // namespace
