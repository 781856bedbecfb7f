/*
 * Pins down how pixel formats are described, compared, checked, parsed, sent and used to convert
 * raw pixels to and from RGBA. Most tests build a format, call one method and compare the result
 * with literal fields, text, bytes or pixel values. Unchanged or fully replaced formats are
 * compared with a strict field-by-field helper, because equal() deliberately overlooks some
 * differences. The wire tests go through two helpers that wrap memory streams, and the colour-map
 * tests use a small fixed map. The expected pixels of big-endian formats assume a little-endian
 * machine. The tests share no state and can run in any order.
 */
#include "base/rfb/PixelFormat.h"

#include <string>

#include <gtest/gtest.h>

#include "base/rdr/Exceptions.h"
#include "base/rdr/MemInStream.h"
#include "base/rdr/MemOutStream.h"
#include "base/rfb/ColourMap.h"
#include "base/rfb/RGBA.h"

namespace {

using rfb::PixelFormat;

std::string printed(const PixelFormat& pf) {
  // The buffer has to start as an empty string because print appends to what is already there.
  char buf[PixelFormat::PrintSize] = "";
  return pf.print(buf);
}

// Stricter than equal(): it also sees the byte order of an 8-bit format and the channels of a
// colour-mapped one, so leftovers of a partial change show up.
bool sameFields(const PixelFormat& a, const PixelFormat& b) {
  return a.bpp == b.bpp && a.depth == b.depth && a.bigEndian == b.bigEndian &&
         a.trueColour == b.trueColour && a.redMax == b.redMax && a.greenMax == b.greenMax &&
         a.blueMax == b.blueMax && a.alphaMax == b.alphaMax && a.redShift == b.redShift &&
         a.greenShift == b.greenShift && a.blueShift == b.blueShift && a.alphaShift == b.alphaShift;
}

// The short name lists the channels from the highest bits down and needs a depth that matches
// their bits. Maxima 255 at shifts 0, 8, 16 make 24 bits, so with depth 32 the maxima and shifts
// are spelled out instead.
TEST(PixelFormat, Print) {
  struct Case {
    PixelFormat pf;
    const char* text;
  } cases[] = {
      {PixelFormat(), "depth 8 (8 bpp) bgr233"},
      {PixelFormat::rgb888(), "depth 24 (32 bpp) little-endian rgb888"},
      {PixelFormat::bgr888(), "depth 24 (32 bpp) little-endian bgr888"},
      {PixelFormat::argb8888(), "depth 32 (32 bpp) little-endian argb8888"},
      {PixelFormat::rgb565(), "depth 16 (16 bpp) little-endian rgb565"},
      {PixelFormat::rgb555(), "depth 15 (16 bpp) little-endian rgb555"},
      {PixelFormat::rgb111(), "depth 3 (8 bpp) rgb111"},
      {PixelFormat::pal8(), "depth 8 (8 bpp) colour-map"},
      {PixelFormat::abgr8888LE(), "depth 32 (32 bpp) little-endian abgr8888"},
      {PixelFormat(32, 32, false, true, 255, 255, 255, 0, 8, 16),
       "depth 32 (32 bpp) little-endian rgb max 255,255,255 shift 0,8,16"},
      {PixelFormat(32, 32, true, true, 255, 255, 255, 24, 16, 8, 0, 255),
       "depth 32 (32 bpp) big-endian rgba8888"},
      {PixelFormat(32, 32, false, true, 255, 255, 255, 8, 16, 24, 0, 255),
       "depth 32 (32 bpp) little-endian bgra8888"},
      {PixelFormat(16, 16, false, true, 31, 31, 31, 11, 6, 1, 0, 1),
       "depth 16 (16 bpp) little-endian rgba5551"},
      {PixelFormat(32, 24, false, true, 255, 255, 255, 16, 8, 0, 24, 15),
       "depth 24 (32 bpp) little-endian rgb max 255,255,255 shift 16,8,0 alpha max 15 shift 24"},
      // Shifts far beyond the pixel are printed, not evaluated.
      {PixelFormat(32, 200, false, true, 255, 255, 255, 250, 240, 230),
       "depth 200 (32 bpp) little-endian rgb max 255,255,255 shift 250,240,230"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(printed(c.pf), c.text);

  // The description is appended and cut at 127 characters.
  char buf[PixelFormat::PrintSize];
  // 120 characters leave room for 7 more and the terminator in the 128-byte buffer, hence just
  // "depth 2".
  std::string prefix(120, 'x');
  snprintf(buf, sizeof buf, "%s", prefix.c_str());
  PixelFormat::rgb888().print(buf);
  EXPECT_EQ(std::string(buf), prefix + "depth 2");
}

TEST(PixelFormat, Equal) {
  PixelFormat a = PixelFormat::rgb222(), b = a;
  b.bigEndian = true;
  EXPECT_TRUE(a.equal(b)) << "8-bit formats have no byte order";
  PixelFormat c = PixelFormat::rgb565(), d = c;
  d.bigEndian = true;
  EXPECT_FALSE(c.equal(d));
  PixelFormat m1 = PixelFormat::pal8(), m2 = m1;
  m2.redMax = 99;
  m2.blueShift = 7;
  EXPECT_TRUE(m1.equal(m2)) << "colour-mapped formats ignore the channels";
  EXPECT_FALSE(PixelFormat::rgb888().equal(PixelFormat::bgr888()));
  PixelFormat alpha = PixelFormat::rgb888();
  // Depth stays 24 and the colour channels still match, so the alpha maximum alone must make the
  // formats differ.
  alpha.alphaMax = 255;
  EXPECT_FALSE(PixelFormat::rgb888().equal(alpha));
  EXPECT_TRUE(PixelFormat::rgb888LE().equal(PixelFormat::rgb888()));
}

// A channel fits when its maximum, shifted into place, stays within bpp bits: 31 << 12 is 0x1f000
// and overflows 16 bits, and 255 << 25 overflows 32. An empty channel may have a shift equal to
// bpp, as 32 here, but not 33.
TEST(PixelFormat, IsValid) {
  struct Case {
    PixelFormat pf;
    bool valid;
  } cases[] = {
      {PixelFormat(), true},
      {PixelFormat::rgb888(), true},
      {PixelFormat::argb8888(), true},
      {PixelFormat::pal8(), true},
      {PixelFormat(24, 24, false, true, 255, 255, 255, 16, 8, 0), true},
      {PixelFormat(12, 12, false, true, 15, 15, 15, 8, 4, 0), false},
      {PixelFormat(32, 0, false, true, 255, 255, 255, 16, 8, 0), false},
      {PixelFormat(16, 17, false, true, 31, 63, 31, 11, 5, 0), false},
      {PixelFormat(16, 9, false, false, 0, 0, 0, 0, 0, 0), false},
      {PixelFormat(16, 16, false, true, 31, 63, 31, 12, 5, 0), false},
      {PixelFormat(32, 32, false, true, 255, 255, 255, 16, 8, 0, 25, 255), false},
      // Shifts of 32 and more with an empty channel: nothing beyond the pixel is set.
      {PixelFormat(32, 24, false, true, 255, 255, 255, 16, 8, 0, 32, 0), true},
      {PixelFormat(32, 24, false, true, 255, 255, 255, 16, 8, 0, 33, 0), false},
      // Overlapping channels and maxima of another form are not checked.
      {PixelFormat(16, 16, false, true, 30, 63, 31, 0, 0, 0), true},
  };
  // A failing case prints its format, so print must also cope with formats that isValid rejects.
  for (const Case& c : cases)
    EXPECT_EQ(c.pf.isValid(), c.valid) << printed(c.pf);
}

TEST(PixelFormat, UpdateDepth) {
  PixelFormat pf(32, 0, false, true, 255, 255, 255, 16, 8, 0, 24, 255);
  pf.updateDepth();
  EXPECT_EQ(pf.depth, 32);
  pf.alphaMax = 0;
  pf.updateDepth();
  EXPECT_EQ(pf.depth, 24);
  // Alpha is given its maximum again so that only the shift can keep it out of the count.
  pf.alphaMax = 255;
  pf.alphaShift = 200; // shifted out of the pixel: contributes nothing
  pf.updateDepth();
  EXPECT_EQ(pf.depth, 24);
  PixelFormat map = PixelFormat::pal8();
  map.depth = 5;
  map.updateDepth();
  EXPECT_EQ(map.depth, 5);
}

TEST(PixelFormat, MakeLittleEndian) {
  // Each whole-byte shift is mirrored to bpp - 8 - shift: 16 becomes 8, 8 stays in the middle as
  // 16, and 0 becomes 24.
  PixelFormat be(32, 24, true, true, 255, 255, 255, 16, 8, 0);
  ASSERT_TRUE(be.makeLittleEndian());
  // An absent alpha keeps shift 0; mirroring it as well would leave 24 there, which sameFields
  // would notice.
  EXPECT_TRUE(sameFields(be, PixelFormat(32, 24, false, true, 255, 255, 255, 8, 16, 24)));

  PixelFormat beAlpha(32, 32, true, true, 255, 255, 255, 16, 8, 0, 24, 255);
  ASSERT_TRUE(beAlpha.makeLittleEndian());
  EXPECT_TRUE(sameFields(beAlpha, PixelFormat(32, 32, false, true, 255, 255, 255, 8, 16, 24, 0, 255)));

  // Green occupies bits 5 to 10 and straddles the byte boundary, so no single shift describes it
  // once the bytes are swapped.
  PixelFormat be565 = PixelFormat::rgb565();
  be565.bigEndian = true;
  EXPECT_FALSE(be565.makeLittleEndian());
  EXPECT_TRUE(be565.bigEndian);

  // 24-bit pixels lie least significant byte first whatever the flag says: the shifts stay.
  PixelFormat be24(24, 24, true, true, 255, 255, 255, 16, 8, 0);
  ASSERT_TRUE(be24.makeLittleEndian());
  EXPECT_TRUE(sameFields(be24, PixelFormat(24, 24, false, true, 255, 255, 255, 16, 8, 0)));

  // A single byte has no order, so only the flag is cleared.
  PixelFormat be8 = PixelFormat::rgb222();
  be8.bigEndian = true;
  ASSERT_TRUE(be8.makeLittleEndian());
  EXPECT_TRUE(sameFields(be8, PixelFormat::rgb222()));

  // A whole-byte channel that lies beyond a 16-bit pixel cannot be mirrored.
  PixelFormat beyond(16, 16, true, true, 255, 255, 0, 8, 24, 0);
  // Green would mirror to 16 - 8 - 24, which is negative. Red could move to 0, but must stay too,
  // so all shifts have to be checked before the first is changed.
  PixelFormat before = beyond;
  EXPECT_FALSE(beyond.makeLittleEndian());
  EXPECT_TRUE(sameFields(beyond, before));

  // A format that is already little-endian succeeds even though its channels are not whole bytes.
  PixelFormat little = PixelFormat::rgb565();
  EXPECT_TRUE(little.makeLittleEndian());
  EXPECT_TRUE(sameFields(little, PixelFormat::rgb565()));
}

TEST(PixelFormat, Parse) {
  PixelFormat pf;
  ASSERT_TRUE(pf.parse("RGB565"));
  EXPECT_TRUE(sameFields(pf, PixelFormat::rgb565()));
  // pf still holds rgb565, so this also shows that parse replaces the earlier size, maxima and
  // shifts.
  ASSERT_TRUE(pf.parse("bgr233"));
  EXPECT_TRUE(sameFields(pf, PixelFormat()));
  ASSERT_TRUE(pf.parse("rgb888"));
  EXPECT_TRUE(pf.equal(PixelFormat::rgb888()));
  // Three 9-bit channels need 27 bits, which rounds up to 32 bpp. Red sits above green and blue at
  // 9 + 9 = 18, and its maximum is 2^9 - 1 = 511.
  ASSERT_TRUE(pf.parse("rgb999"));
  EXPECT_EQ(pf.depth, 27);
  EXPECT_EQ(pf.bpp, 32);
  EXPECT_EQ(pf.redMax, 511);
  EXPECT_EQ(pf.redShift, 18);

  // "pal" keeps the channels and the alpha fields as they were.
  PixelFormat map = PixelFormat::argb8888();
  ASSERT_TRUE(map.parse("pal8"));
  EXPECT_FALSE(map.trueColour);
  EXPECT_EQ(map.depth, 8);
  EXPECT_EQ(map.bpp, 8);
  EXPECT_EQ(map.redShift, 16);
  EXPECT_EQ(map.alphaMax, 255);
  // The number after "pal" may have leading space and a sign, and text after it is ignored. The
  // rgb form is stricter: a fourth digit makes it fail.
  ASSERT_TRUE(map.parse("PAL +4 colours"));
  EXPECT_EQ(map.depth, 4);

  // The cast gives all list elements one type; a bare nullptr would stop the list type from being
  // deduced.
  for (const char* bad : {"rgb088", "rgb5656", "pal9", "pal0", "pal", "palx", "rgb56", "xyz565",
                          "rgb5a5", "", static_cast<const char*>(nullptr)}) {
    PixelFormat before = PixelFormat::rgb888(), after = before;
    EXPECT_FALSE(after.parse(bad)) << (bad ? bad : "(null)");
    EXPECT_TRUE(sameFields(before, after));
  }
}

std::vector<uint8_t> wire(const PixelFormat& pf) {
  rdr::MemOutStream out;
  pf.write(out);
  return std::vector<uint8_t>(out.data(), out.data() + out.length());
}

PixelFormat fromWire(const std::vector<uint8_t>& bytes) {
  rdr::MemInStream in(bytes.data(), static_cast<int>(bytes.size()));
  PixelFormat pf;
  pf.read(in);
  // Reading must consume the whole message, or the next field of a stream would start at the wrong
  // byte. EXPECT is used since ASSERT cannot appear in a function that returns a value.
  EXPECT_EQ(in.nUnread(), 0);
  return pf;
}

TEST(PixelFormatWire, Layout) {
  EXPECT_EQ(wire(PixelFormat::argb8888()),
            (std::vector<uint8_t>{32, 32, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 24, 0, 255}));
  // Distinct values in the numeric fields expose any swapped pair, and 0x1234 as 0x12, 0x34 shows
  // that maxima go most significant byte first. The channels are written even for a colour-mapped
  // format.
  PixelFormat odd(16, 12, true, false, 0x1234, 2, 3, 4, 5, 6, 7, 0xabcd);
  EXPECT_EQ(wire(odd), (std::vector<uint8_t>{16, 12, 1, 0, 0x12, 0x34, 0, 2, 0, 3, 4, 5, 6, 7,
                                             0xab, 0xcd}));
}

TEST(PixelFormatWire, AlphaCountsOnlyWhenTheDepthHoldsIt) {
  EXPECT_TRUE(sameFields(fromWire(wire(PixelFormat::argb8888())), PixelFormat::argb8888()));
  EXPECT_TRUE(sameFields(fromWire(wire(PixelFormat::rgb565())), PixelFormat::rgb565()));

  std::vector<uint8_t> depth24 = wire(PixelFormat::argb8888());
  // Byte 1 is the depth. The colours already use 24 bits, so 8 alpha bits no longer fit and both
  // alpha fields are cleared.
  depth24[1] = 24;
  PixelFormat pf = fromWire(depth24);
  EXPECT_EQ(pf.alphaMax, 0);
  EXPECT_EQ(pf.alphaShift, 0);
  EXPECT_TRUE(pf.equal(PixelFormat::rgb888()));

  std::vector<uint8_t> noAlpha = wire(PixelFormat::rgb888());
  noAlpha[13] = 24; // a shift without a maximum
  EXPECT_EQ(fromWire(noAlpha).alphaShift, 0);

  // Non-zero flag bytes count as true.
  std::vector<uint8_t> flags = wire(PixelFormat::rgb565());
  flags[2] = 7;
  flags[3] = 200;
  EXPECT_TRUE(fromWire(flags).bigEndian);
  EXPECT_TRUE(fromWire(flags).trueColour);
}

TEST(PixelFormatWire, TruncatedReadLeavesTheFormat) {
  std::vector<uint8_t> bytes = wire(PixelFormat::argb8888());
  // One byte short of a full format. The start value differs from the incoming one, so any field
  // assigned before the exception would be noticed.
  rdr::MemInStream in(bytes.data(), 15);
  PixelFormat pf = PixelFormat::rgb565();
  EXPECT_THROW(pf.read(in), rdr::EndOfStream);
  EXPECT_TRUE(sameFields(pf, PixelFormat::rgb565()));
}

class FixedColourMap : public rfb::ColourMap {
public:
  // The index is not checked here; callers must keep it below numColours().
  void lookup(int index, rfb::Colour* c) const override { *c = entries[index]; }
  int numColours() const override { return 3; }
  rfb::Colour entries[3] = {{0, 0, 0}, {255, 0, 0}, {10, 20, 30}};
};

// Channels scale to 0..255 with rounding. In rgb565, 0x0841 holds 1, 2, 1: 1 * 255 / 31 and 2 *
// 255 / 63 both round to 8. A 4-bit alpha of 8 gives 8 * 255 / 15 = 136.
TEST(PixelFormatRGBA, TrueColour) {
  struct Case {
    PixelFormat pf;
    uint32_t pixel;
    rfb::RGBA rgba;
  } cases[] = {
      {PixelFormat::rgb565(), 0xffff, {255, 255, 255, 255}},
      {PixelFormat::rgb565(), 0x0841, {8, 8, 8, 255}},
      {PixelFormat::rgb888(), 0x00123456, {0x12, 0x34, 0x56, 255}},
      {PixelFormat::argb8888(), 0x80ff0000, {255, 0, 0, 128}},
      {PixelFormat(16, 16, false, true, 15, 15, 15, 8, 4, 0, 12, 15), 0x8f00, {255, 0, 0, 136}},
      // Big-endian formats as read from memory on this machine.
      {PixelFormat(32, 24, true, true, 255, 255, 255, 16, 8, 0), 0x56341200, {0x12, 0x34, 0x56, 255}},
      {PixelFormat(16, 16, true, true, 31, 63, 31, 11, 5, 0), 0x1f00, {0, 0, 255, 255}},
      // 24-bit pixels are never swapped.
      {PixelFormat(24, 24, true, true, 255, 255, 255, 16, 8, 0), 0x123456, {0x12, 0x34, 0x56, 255}},
  };
  for (const Case& c : cases) {
    rfb::RGBA got;
    c.pf.rgbaFromPixel(c.pixel, &got, nullptr);
    EXPECT_EQ(got, c.rgba) << printed(c.pf) << " " << std::hex << c.pixel;
    // The way back is exact because the bits outside the channels are zero in these pixels; set
    // padding bits would be lost.
    EXPECT_EQ(c.pf.pixelFromRGBA(got, nullptr), c.pixel) << printed(c.pf);
  }
}

TEST(PixelFormatRGBA, ChannelsNeverBleed) {
  // Out-of-range channels (an over of a colour that was not premultiplied) are clamped.
  rfb::RGBA loud{300, -5, 256, 999};
  // 300 and 256 become 255, and -5 becomes 0. Unclamped, the 256 in blue would set the lowest bit
  // of green.
  EXPECT_EQ(PixelFormat::rgb888().pixelFromRGBA(loud, nullptr), 0x00ff00ffu);
  EXPECT_EQ(PixelFormat::rgb565().pixelFromRGBA(loud, nullptr), 0xf81fu);
  EXPECT_EQ(PixelFormat::argb8888().pixelFromRGBA(loud, nullptr), 0xffff00ffu);
  // A channel shifted out of the pixel contributes nothing and reads as 0.
  PixelFormat far(32, 24, false, true, 255, 255, 255, 16, 8, 40);
  // Blue would go to bit 40. Shifting a 32-bit value that far is undefined in C++, so the channel
  // has to be skipped, leaving 1 << 16 | 2 << 8.
  EXPECT_EQ(far.pixelFromRGBA({1, 2, 3, 255}, nullptr), 0x00010200u);
  rfb::RGBA got;
  far.rgbaFromPixel(0xffffffff, &got, nullptr);
  EXPECT_EQ(got, (rfb::RGBA{255, 255, 0, 255}));
}

TEST(PixelFormatRGBA, ColourMapped) {
  FixedColourMap map;
  PixelFormat pf = PixelFormat::pal8();
  rfb::RGBA got;
  pf.rgbaFromPixel(2, &got, &map);
  EXPECT_EQ(got, (rfb::RGBA{10, 20, 30, 255}));
  // Without a map, or beyond its entries, an index reads as opaque black.
  pf.rgbaFromPixel(2, &got, nullptr);
  EXPECT_EQ(got, (rfb::RGBA{0, 0, 0, 255}));
  // The previous call already left opaque black, so other values are put in first to show that
  // this call writes its result.
  got = rfb::RGBA{9, 9, 9, 9};
  pf.rgbaFromPixel(200, &got, &map);
  EXPECT_EQ(got, (rfb::RGBA{0, 0, 0, 255}));

  // The closest entry is 1, {255, 0, 0}; alpha 0 does not affect the choice. Without a map the
  // index falls back to 0.
  EXPECT_EQ(pf.pixelFromRGBA({250, 10, 0, 0}, &map), 1u);
  EXPECT_EQ(pf.pixelFromRGBA({250, 10, 0, 0}, nullptr), 0u);
}

} // namespace
