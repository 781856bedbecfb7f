/*
 * Checks rendering and mask filling between pixel buffers of many formats against results worked
 * out separately. The main test fills two buffers with random bytes, predicts each destination
 * pixel with the plain functions of namespace slow, then calls renderOnto and compares the bytes.
 * The prediction reads a pixel, widens it to RGBA, applies the operation and packs the result
 * again, so both sides must round alike. The other tests cover clipping, bit-exact copies and the
 * agreement of two channel layouts under a mask. Fixed seeds make failures repeatable.
 */
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "base/rfb/ColourMap.h"
#include "base/rfb/PixelBuffer.h"

namespace {

using rfb::ManagedPixelBuffer;
using rfb::PixelFormat;
using rfb::Point;
using rfb::Rect;
using rfb::RGBA;

class TableColourMap : public rfb::ColourMap {
public:
  // Entry 7, for example, is (3, 125, 91): 259, 637 and 91 taken modulo 256.
  explicit TableColourMap(int n) {
    for (int i = 0; i < n; ++i)
      entries.push_back({(i * 37) % 256, (i * 91) % 256, (i * 13) % 256});
  }
  // at() throws for an index past the table, so a converter that skips its range check fails
  // loudly.
  void lookup(int index, rfb::Colour* c) const override { *c = entries.at(index); }
  int numColours() const override { return static_cast<int>(entries.size()); }
  std::vector<rfb::Colour> entries;
};

// The conversions written out plainly, one pixel at a time, as a reference.
namespace slow {

uint32_t readPixel(const uint8_t* p, int bpp) {
  uint32_t v = 0;
  // At 16 bits the bytes 0x34, 0x12 give 0x1234; at 24 bits the top byte of the result stays 0.
  for (int i = 0; i < bpp / 8; ++i)
    v |= uint32_t(p[i]) << (8 * i); // this machine is little-endian
  return v;
}

void writePixel(uint8_t* p, int bpp, uint32_t v) {
  for (int i = 0; i < bpp / 8; ++i)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The swap is its own inverse, so toRGBA applies it after reading and fromRGBA before writing. At
// 8 and 24 bits the value passes unchanged even if the format is flagged big-endian.
uint32_t swapIfBig(uint32_t v, const PixelFormat& pf) {
  if (!pf.bigEndian)
    return v;
  if (pf.bpp == 32)
    return (v >> 24) | (v >> 8 & 0xff00) | (v << 8 & 0xff0000) | (v << 24);
  if (pf.bpp == 16)
    return (v >> 8 & 0xff) | (v << 8 & 0xff00);
  return v;
}

// Rounds to nearest: 1 with max 3 becomes (255 + 1) / 3 = 85. A channel with max 0 gives 0 instead
// of dividing by zero.
int scaleUp(long long c, int max) {
  return max ? static_cast<int>((c * 255 + max / 2) / max) : 0;
}

RGBA toRGBA(uint32_t v, const PixelFormat& pf, const rfb::ColourMap* map) {
  v = swapIfBig(v, pf);
  // An index with no colour, for want of a map or because it lies past the end, reads as opaque
  // black. With the 40 entries used below, random bytes from 40 up end here.
  if (!pf.trueColour) {
    RGBA c{0, 0, 0, 255};
    if (map && v < static_cast<uint32_t>(map->numColours())) {
      rfb::Colour e;
      map->lookup(static_cast<int>(v), &e);
      c.r = e.r;
      c.g = e.g;
      c.b = e.b;
    }
    return c;
  }
  // A shift of 32 or more points outside the pixel and reads as 0. The format "rgb888 alpha
  // beyond", with alpha shift 40, depends on this.
  auto channel = [&](int shift, int max) {
    return shift < 32 ? static_cast<long long>((uint64_t(v) >> shift) & max) : 0;
  };
  RGBA c;
  c.r = scaleUp(channel(pf.redShift, pf.redMax), pf.redMax);
  c.g = scaleUp(channel(pf.greenShift, pf.greenMax), pf.greenMax);
  c.b = scaleUp(channel(pf.blueShift, pf.blueMax), pf.blueMax);
  // No alpha channel means opaque, whereas alpha bits beyond the pixel mean fully transparent.
  c.a = pf.alphaMax == 0 ? 255 : scaleUp(channel(pf.alphaShift, pf.alphaMax), pf.alphaMax);
  return c;
}

uint32_t fromRGBA(RGBA c, const PixelFormat& pf, const rfb::ColourMap* map) {
  auto clamp = [](int v) { return std::min(std::max(v, 0), 255); };
  // Operations can leave 0..255, for instance when random bytes give a colour larger than its
  // alpha, so the channels are limited before packing.
  c = RGBA{clamp(c.r), clamp(c.g), clamp(c.b), clamp(c.a)};
  uint64_t v = 0;
  if (pf.trueColour) {
    // Rounds to nearest: 128 with max 31 becomes (3968 + 127) / 255 = 16. An alphaMax of 0 scales
    // to 0 and sets no bits.
    auto place = [&](int value, int max, int shift) {
      uint64_t scaled = static_cast<uint64_t>((value * max + 127) / 255);
      return shift < 32 ? (scaled << shift) & 0xffffffff : 0;
    };
    v = place(c.r, pf.redMax, pf.redShift) | place(c.g, pf.greenMax, pf.greenShift) |
        place(c.b, pf.blueMax, pf.blueShift) | place(c.a, pf.alphaMax, pf.alphaShift);
  } else if (map) {
    // Picks the entry with the least squared distance in red, green and blue; alpha plays no part.
    // The strict comparison keeps the lowest index on a tie, and the tested converter has to
    // choose the same one. Without a map the index stays 0.
    long best = -1;
    for (int i = 0; i < map->numColours(); ++i) {
      rfb::Colour e;
      map->lookup(i, &e);
      long d = long(c.r - e.r) * (c.r - e.r) + long(c.g - e.g) * (c.g - e.g) +
               long(c.b - e.b) * (c.b - e.b);
      if (best < 0 || d < best) {
        best = d;
        v = static_cast<uint64_t>(i);
      }
    }
  }
  return swapIfBig(static_cast<uint32_t>(v), pf);
}

} // namespace slow

struct Format {
  const char* name;
  PixelFormat pf;
  bool withMap;
};

// Besides common layouts the table holds edge cases: channels wider than 8 bits, a 2-bit alpha,
// alpha outside the pixel, and a 24-bit format flagged big-endian.
const std::vector<Format>& formats() {
  static const std::vector<Format> all = {
      {"bgr233", PixelFormat(), false},
      {"rgb111", PixelFormat::rgb111(), false},
      {"pal8 with map", PixelFormat::pal8(), true},
      {"pal8 without map", PixelFormat::pal8(), false},
      {"rgb565", PixelFormat::rgb565(), false},
      {"rgb565 big-endian", PixelFormat(16, 16, true, true, 31, 63, 31, 11, 5, 0), false},
      {"rgb555", PixelFormat::rgb555(), false},
      {"argb4444", PixelFormat(16, 16, false, true, 15, 15, 15, 8, 4, 0, 12, 15), false},
      {"rgb888 in 24", PixelFormat(24, 24, false, true, 255, 255, 255, 16, 8, 0), false},
      {"bgr888 in 24 flagged big", PixelFormat(24, 24, true, true, 255, 255, 255, 0, 8, 16), false},
      {"rgb666 in 24", PixelFormat(24, 18, false, true, 63, 63, 63, 12, 6, 0), false},
      {"rgb888", PixelFormat::rgb888(), false},
      {"bgr888", PixelFormat::bgr888(), false},
      {"argb8888", PixelFormat::argb8888(), false},
      {"abgr8888", PixelFormat::abgr8888LE(), false},
      {"argb8888 big-endian", PixelFormat(32, 32, true, true, 255, 255, 255, 16, 8, 0, 24, 255), false},
      {"rgb101010 a2", PixelFormat(32, 32, false, true, 1023, 1023, 1023, 20, 10, 0, 30, 3), false},
      {"rgb888 alpha beyond", PixelFormat(32, 24, false, true, 255, 255, 255, 16, 8, 0, 40, 255), false},
  };
  return all;
}

const std::pair<const char*, rfb::RGBAOp> ops[] = {
    {"copy", rfb::rgbaCopy},       {"over", rfb::rgbaOver},
    {"grey", rfb::rgbaGrey},       {"greyOver", rfb::rgbaGreyOver},
    {"premultiply", rfb::rgbaPremultiply}, {"unpremultiply", rfb::rgbaUnpremultiply},
    {"overHalf", rfb::rgbaOverHalf},
};

// Fills bits that belong to no channel as well, which matters for the bit-exact copies.
void randomise(ManagedPixelBuffer& pb, std::mt19937& rng) {
  uint8_t* p = pb.getPixelsRW(pb.getRect(), nullptr);
  for (size_t i = 0; i < pb.sizeBytes(); ++i)
    p[i] = static_cast<uint8_t>(rng());
}

std::vector<uint8_t> bytesOf(const ManagedPixelBuffer& pb) {
  const uint8_t* p = pb.getPixelsR(pb.getRect(), nullptr);
  return std::vector<uint8_t>(p, p + pb.sizeBytes());
}

TEST(PixelRender, EveryConverterAgreesWithTheSlowReference) {
  TableColourMap map(40);
  std::mt19937 rng(11);
  const Rect area(0, 0, 9, 4);
  for (const Format& from : formats()) {
    for (const Format& to : formats()) {
      for (const auto& [opName, op] : ops) {
        SCOPED_TRACE(testing::Message() << from.name << " -> " << to.name << " by " << opName);
        ManagedPixelBuffer src(from.pf, area, from.withMap ? &map : nullptr);
        ManagedPixelBuffer dst(to.pf, area, to.withMap ? &map : nullptr);
        randomise(src, rng);
        randomise(dst, rng);

        // Expected values start from the old destination, because operations such as over blend
        // with it. Both snapshots must be taken before renderOnto runs.
        std::vector<uint8_t> expected = bytesOf(dst), source = bytesOf(src);
        // Over with a source that has no alpha is a copy: alpha reads as 255, so nothing of the
        // destination remains.
        bool copies = op == rfb::rgbaCopy || (op == rfb::rgbaOver && from.pf.alphaMax == 0);
        int sb = from.pf.bpp / 8, db = to.pf.bpp / 8;
        // Pixels are indexed as one run, which needs buffers without padding between rows.
        for (size_t i = 0; i < size_t(area.width()) * area.height(); ++i) {
          const uint8_t* s = source.data() + i * sb;
          uint8_t* d = expected.data() + i * db;
          // Between equal formats a copy must keep the raw bytes, spare bits included; going
          // through RGBA would clear those bits.
          if (copies && from.pf.equal(to.pf)) {
            memcpy(d, s, sb);
            continue;
          }
          RGBA sc = slow::toRGBA(slow::readPixel(s, from.pf.bpp), from.pf, src.getColourMap());
          RGBA dc = slow::toRGBA(slow::readPixel(d, to.pf.bpp), to.pf, dst.getColourMap());
          (copies ? rfb::rgbaCopy : op)(sc, dc);
          slow::writePixel(d, to.pf.bpp, slow::fromRGBA(dc, to.pf, dst.getColourMap()));
        }

        src.renderOnto(Point(0, 0), dst, area, op);
        ASSERT_EQ(bytesOf(dst), expected);
      }
    }
  }
}

TEST(PixelRender, RenderClipsToBothBuffers) {
  ManagedPixelBuffer src(PixelFormat::rgb888(), Rect(10, 10, 14, 13));
  ManagedPixelBuffer dst(PixelFormat::rgb565(), Rect(0, 0, 6, 6));
  for (int y = 10; y < 13; ++y)
    for (int x = 10; x < 14; ++x)
      src.setPixel(Point(x, y), 0xffffff);
  memset(dst.getPixelsRW(dst.getRect(), nullptr), 0, dst.sizeBytes());
  // The source position lies partly outside the source: only pixels with a source are filled.
  src.renderOnto(Point(8, 11), dst, Rect(0, 0, 6, 6));
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 6; ++x) {
      // Destination x reads source column x + 8 and y reads row y + 11. The source spans columns
      // 10 to 13 and rows 10 to 12, which leaves x 2 to 5 and y 0 to 1.
      bool filled = x >= 2 && x < 6 && y < 2;
      EXPECT_EQ(dst.getPixel(Point(x, y)), filled ? 0xffffu : 0u) << x << "," << y;
    }
  // Nothing at all when the areas miss each other.
  src.renderOnto(Point(100, 100), dst, Rect(0, 0, 6, 6));
  // Here the source point is valid, but the target rect lies wholly outside the 6 by 6
  // destination.
  src.renderOnto(Point(10, 10), dst, Rect(10, 10, 20, 20));
}

TEST(PixelRender, OverWithoutAlphaCopiesBitForBit) {
  std::mt19937 rng(2);
  // Bits outside the channels survive a same-format copy, which no conversion would keep.
  ManagedPixelBuffer src(PixelFormat::rgb888(), Rect(0, 0, 5, 5));
  ManagedPixelBuffer dst(PixelFormat::rgb888(), Rect(0, 0, 5, 5));
  randomise(src, rng);
  randomise(dst, rng);
  src.renderOnto(Point(0, 0), dst, dst.getRect(), rfb::rgbaOver);
  EXPECT_EQ(bytesOf(dst), bytesOf(src));
}

TEST(PixelRender, MaskBlendFill) {
  std::mt19937 rng(8);
  // Seven columns by three rows, one column more than the buffers have, since the filled rect
  // starts at x = -1.
  std::vector<uint8_t> mask(7 * 3);
  for (uint8_t& m : mask)
    m = static_cast<uint8_t>(rng());
  mask[0] = 0;
  mask[1] = 255;
  // An opaque colour, a translucent one, and one with channels outside 0..255, on which both paths
  // must also agree.
  for (RGBA colour : {RGBA{200, 100, 50, 255}, RGBA{90, 60, 30, 128}, RGBA{999, -4, 20, 64}}) {
    // The direct path of rgb888 and the general path of the same channels in other places.
    ManagedPixelBuffer direct(PixelFormat::rgb888(), Rect(0, 0, 6, 3));
    ManagedPixelBuffer general(PixelFormat::bgr888(), Rect(0, 0, 6, 3));
    randomise(direct, rng);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 6; ++x) {
        // Clears the spare top byte so that whole pixels can be compared afterwards.
        uint32_t v = direct.getPixel(Point(x, y)) & 0xffffff;
        direct.setPixel(Point(x, y), v);
        // Exchanges red and blue: 0x123456 is stored as 0x563412. The comparison below undoes it
        // the same way.
        general.setPixel(Point(x, y), (v & 0xff) << 16 | (v & 0xff00) | v >> 16);
      }
    Rect r(-1, 0, 6, 3);
    direct.maskBlendFill(r, colour, mask.data(), 7);
    // A stride of 0 must act like the rect's width, 7 here, for the two results to match.
    general.maskBlendFill(r, colour, mask.data(), 0);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 6; ++x) {
        uint32_t v = general.getPixel(Point(x, y));
        ASSERT_EQ(direct.getPixel(Point(x, y)), (v & 0xff) << 16 | (v & 0xff00) | v >> 16)
            << x << "," << y;
      }
    // Coverage 0 at column -1 lies outside; coverage 255 at column 0 paints the colour itself.
    if (colour.a == 255) {
      EXPECT_EQ(direct.getPixel(Point(0, 0)), 0xc86432u);
    }
  }
}

} // namespace
