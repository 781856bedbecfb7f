/*
 * Exercises the three cursor kinds through their public interface, comparing pixels and mask bits
 * against small pictures and hand-worked values. Expected images are text: picture() turns an
 * arrow into rows of letters, and maskCursor() goes the other way, building a mask cursor from
 * rows and a hotspot. Coordinates given to a cursor are relative to its hotspot, so they can be
 * negative, while those given to a framebuffer are its own. The tests build their own cursors,
 * except that the built-in ones are shared by the whole process.
 */
#include "base/rfb/Cursor.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using rfb::ArrowCursor;
using rfb::Colour;
using rfb::CursorWithAlpha;
using rfb::CursorWithMask;
using rfb::ManagedPixelBuffer;
using rfb::PixelFormat;
using rfb::Point;
using rfb::Rect;

// One text row per image row: '.' transparent, 'B' the black pixel, 'W' the white pixel, '?'
// anything else.
std::vector<std::string> picture(const ArrowCursor& c) {
  std::vector<std::string> rows;
  // The rect starts at minus the hotspot, so the loops run from its corner and not from 0.
  const Rect& r = c.getRect();
  for (int y = r.y1; y < r.y2; ++y) {
    std::string row;
    for (int x = r.x1; x < r.x2; ++x) {
      uint32_t v = c.buffer.getPixel(Point(x, y));
      // The mask is tested first, so a transparent pixel shows as '.' whatever value its buffer
      // holds. A '?' in a failure means an opaque pixel that is neither of the two arrow colours.
      row += !c.maskBit(Point(x, y)) ? '.' : v == c.blackPixel ? 'B' : v == c.whitePixel ? 'W' : '?';
    }
    rows.push_back(row);
  }
  return rows;
}

// A mask cursor of the given picture in rgb888: '.' transparent, other letters opaque pixels of
// the values in colours.
std::unique_ptr<CursorWithMask> maskCursor(const std::vector<std::string>& rows, const Point& hotspot,
                                           uint32_t (*colour)(char)) {
  auto c = std::make_unique<CursorWithMask>();
  // A fresh cursor has the default format; rgb888 lets the tests write pixels as plain 0xRRGGBB
  // values.
  c->buffer.setPF(PixelFormat::rgb888());
  int w = static_cast<int>(rows[0].size()), h = static_cast<int>(rows.size());
  // A picture of 3 x 2 with the hotspot at (1, 1) gets the rect (-1, -1, 2, 1).
  c->setRect(Rect(-hotspot.x, -hotspot.y, w - hotspot.x, h - hotspot.y));
  // setRect leaves the mask undefined and setMaskBit only adds bits, so without this clearing the
  // '.' pixels could come out opaque.
  memset(c->mask.get(), 0, c->maskBytes());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (rows[y][x] != '.') {
        Point p(x - hotspot.x, y - hotspot.y);
        c->buffer.setPixel(p, colour(rows[y][x]));
        c->setMaskBit(p);
      }
  return c;
}

uint32_t rgbOf(char ch) {
  // A letter other than K, W and R gives green.
  return ch == 'K' ? 0x000000 : ch == 'W' ? 0xffffff : ch == 'R' ? 0xff0000 : 0x00ff00;
}

TEST(Cursor, ArrowPicture) {
  // Size 12 gives 2 * 12 - 3 = 21 rows of 12 pixels.
  const std::vector<std::string> arrow12 = {
      "B...........", "BB..........", "BWB.........", "BWWB........", "BWWWB.......",
      "BWWWWB......", "BWWWWWB.....", "BWWWWWWB....", "BWWWWWWWB...", "BWWWWWWWWB..",
      "BWWWWWWWWWB.", "BWWWWWWBBBBB", "BWWWBWWB....", "BWWBBWWB....", "BWB..BWWB...",
      "BB...BWWB...", "B.....BWWB..", "......BWWB..", ".......BWWB.", ".......BWWB.",
      "........BB..",
  };
  ArrowCursor c(12, PixelFormat(), nullptr);
  EXPECT_EQ(c.getRect(), Rect(0, 0, 12, 21));
  EXPECT_EQ(c.blackPixel, 0u);
  EXPECT_EQ(c.whitePixel, 0xffu);
  EXPECT_EQ(picture(c), arrow12);

  ArrowCursor small(4, PixelFormat(), nullptr);
  EXPECT_EQ(small.getRect(), Rect(0, 0, 4, 5));
  // The smallest permitted size: 2 * 4 - 3 = 5 rows. Its last row is the cut-off head, since there
  // is no room for the tail seen at size 12.
  EXPECT_EQ(picture(small).back(), "BBB.");
}

TEST(Cursor, ArrowPixelsFollowTheFormat) {
  // Big-endian 32-bit: the raw white value has its bytes swapped.
  PixelFormat be(32, 24, true, true, 255, 255, 255, 16, 8, 0);
  ArrowCursor c(12, be, nullptr);
  // White is 0x00ffffff before the swap and 0xffffff00 after it.
  EXPECT_EQ(c.whitePixel, 0xffffff00u);

  struct Palette : rfb::ColourMap {
    // No entry is pure black or pure white, so the arrow has to settle for close ones. Entries 0
    // and 1 are the same dark red, and black is expected to take the lower index.
    void lookup(int i, Colour* out) const override { *out = i == 2 ? Colour{250, 250, 250} : Colour{10, 0, 0}; }
    int numColours() const override { return 3; }
  } palette;
  ArrowCursor mapped(12, PixelFormat::pal8(), &palette);
  EXPECT_EQ(mapped.blackPixel, 0u);
  EXPECT_EQ(mapped.whitePixel, 2u);
}

TEST(Cursor, MaskCursorToAlpha) {
  ArrowCursor arrow(12, PixelFormat(), nullptr);
  CursorWithAlpha alpha(PixelFormat::argb8888(), Rect());
  // The target starts with an empty rect; copyInto has to give it the arrow's size and hotspot as
  // well as its pixels.
  arrow.copyInto(alpha);
  ASSERT_EQ(alpha.getRect(), arrow.getRect());
  std::vector<std::string> pic = picture(arrow);
  for (int y = 0; y < 21; ++y)
    for (int x = 0; x < 12; ++x) {
      // A masked-out pixel must become zero in all four channels, not just in alpha, because
      // colours are premultiplied.
      uint32_t want = pic[y][x] == '.' ? 0 : pic[y][x] == 'B' ? 0xff000000 : 0xffffffff;
      ASSERT_EQ(alpha.buffer.getPixel(Point(x, y)), want) << x << "," << y;
    }
}

TEST(Cursor, AlphaThresholdMakesTheMask) {
  // One row of three pixels with the hotspot on the middle one, so the columns are -1, 0 and 1.
  CursorWithAlpha alpha(PixelFormat::argb8888(), Rect(-1, 0, 2, 1));
  // The default threshold is 128 and a pixel must be above it to count, so alpha 128 is
  // transparent and 129 is opaque.
  alpha.buffer.setPixel(Point(-1, 0), 128u << 24 | 0x404040);
  alpha.buffer.setPixel(Point(0, 0), 129u << 24 | 0x404040);
  alpha.buffer.setPixel(Point(1, 0), 0xff123456);
  CursorWithMask mask;
  mask.buffer.setPF(PixelFormat::rgb888());
  alpha.convertInto(mask);
  EXPECT_EQ(mask.getRect(), alpha.getRect());
  EXPECT_FALSE(mask.maskBit(Point(-1, 0)));
  EXPECT_TRUE(mask.maskBit(Point(0, 0)));
  EXPECT_TRUE(mask.maskBit(Point(1, 0)));
  // Colours are unpremultiplied: 0x40 at alpha 129 is about 0x7f.
  EXPECT_NEAR(static_cast<int>(mask.buffer.getPixel(Point(0, 0)) & 0xff), 0x7f, 1);
  // At alpha 255 unpremultiplying changes nothing, so the colour must come through exactly.
  EXPECT_EQ(mask.buffer.getPixel(Point(1, 0)) & 0xffffff, 0x123456u);
}

TEST(Cursor, CropMovesTheHotspotInsideThenShrinks) {
  // 32 x 32, fully opaque, hotspot at (40, 5): only the move happens.
  CursorWithAlpha far(PixelFormat::argb8888(), Rect(-40, -5, -8, 27));
  far.buffer.fillRect(far.getRect(), 0xff000000);
  far.crop();
  // The nearest column to 40 in a 32-pixel image is 31, so x1 becomes -31 and x2 becomes -31 + 32
  // = 1. Row 5 is already inside, so the vertical range stays.
  EXPECT_EQ(far.getRect(), Rect(-31, -5, 1, 27));

  // Opaque pixels at 10..12 right of and below a hotspot at the top-left corner.
  std::vector<std::string> rows(32, std::string(32, '.'));
  for (int y = 10; y <= 12; ++y)
    rows[y].replace(10, 3, "RKW");
  std::unique_ptr<CursorWithMask> c = maskCursor(rows, Point(0, 0), rgbOf);
  c->crop();
  // The opaque block covers 10..12 both ways, but the hotspot at (0, 0) must stay in the image, so
  // the rect only shrinks on the right and at the bottom, to 13 x 13.
  EXPECT_EQ(c->getRect(), Rect(0, 0, 13, 13));
  EXPECT_TRUE(c->maskBit(Point(10, 10)));
  EXPECT_FALSE(c->maskBit(Point(9, 10)));
  // Coordinates are relative to the hotspot, which did not move, so each pixel is found where it
  // was before the crop.
  EXPECT_EQ(c->buffer.getPixel(Point(10, 11)), 0xff0000u);
  EXPECT_EQ(c->buffer.getPixel(Point(12, 12)), 0xffffffu);

  CursorWithAlpha alpha(PixelFormat::argb8888(), Rect(-4, -4, 4, 4));
  // For cropping, alpha 1 is enough to keep a pixel, far below the threshold used for masks. The
  // result spans the hotspot (0, 0) and this pixel, hence (0, 0, 3, 4).
  alpha.buffer.setPixel(Point(2, 3), 0x01000000);
  alpha.crop();
  EXPECT_EQ(alpha.getRect(), Rect(0, 0, 3, 4));
  EXPECT_EQ(alpha.buffer.getPixel(Point(2, 3)), 0x01000000u);
}

TEST(Cursor, Bitmap) {
  // Both colours start as 1, 1, 1 so that a failed call can be seen to leave colour0 alone.
  Colour c0{1, 1, 1}, c1{1, 1, 1};
  std::unique_ptr<CursorWithMask> three = maskCursor({"KW", "R."}, Point(0, 0), rgbOf);
  EXPECT_EQ(three->makeBitmap(c0, c1), nullptr);
  EXPECT_EQ(c0.r, 1);

  std::unique_ptr<CursorWithMask> black = maskCursor({"KK.", ".K."}, Point(1, 1), rgbOf);
  std::unique_ptr<uint8_t[]> bits = black->makeBitmap(c0, c1);
  ASSERT_NE(bits, nullptr);
  // With a single colour, that colour is colour0 and no bit is set. The transparent pixels are 0
  // as well, so the bitmap needs the mask to tell them apart.
  EXPECT_EQ(bits[0], 0);
  EXPECT_EQ(bits[1], 0);
  EXPECT_EQ(c0.r + c0.g + c0.b, 0);

  std::unique_ptr<CursorWithMask> two = maskCursor({"RW", ".W"}, Point(0, 0), rgbOf);
  bits = two->makeBitmap(c0, c1);
  ASSERT_NE(bits, nullptr);
  // Red is colour0 and white colour1. White stands in column 1 of both rows, which is the second
  // highest bit, 0x40.
  EXPECT_EQ(bits[0], 0x40);
  EXPECT_EQ(bits[1], 0x40);
  EXPECT_EQ(c0.r, 255);
  EXPECT_EQ(c0.g, 0);
  EXPECT_EQ(c1.g, 255);
}

TEST(Cursor, EqualityAndClone) {
  ArrowCursor arrow(12, PixelFormat(), nullptr);
  CursorWithAlpha alpha(PixelFormat::argb8888(), Rect());
  arrow.copyInto(alpha);
  // Both hold the same picture, but cursors of different kinds are unequal, whichever side is
  // asked.
  EXPECT_FALSE(arrow.equals(alpha));
  EXPECT_FALSE(alpha.equals(arrow));

  std::unique_ptr<rfb::Cursor> copy(arrow.clone());
  // The copy of an arrow is a plain mask cursor, without blackPixel and whitePixel.
  EXPECT_EQ(dynamic_cast<ArrowCursor*>(copy.get()), nullptr);
  ASSERT_NE(dynamic_cast<CursorWithMask*>(copy.get()), nullptr);
  EXPECT_TRUE(copy->equals(arrow));
  EXPECT_TRUE(arrow.equals(*copy));

  // A transparent pixel does not count; an opaque one does.
  auto* mask = static_cast<CursorWithMask*>(copy.get());
  mask->buffer.setPixel(Point(11, 0), 0x55);
  EXPECT_TRUE(mask->equals(arrow));
  mask->buffer.setPixel(Point(0, 0), 0x55);
  EXPECT_FALSE(mask->equals(arrow));

  std::unique_ptr<rfb::Cursor> alphaCopy(alpha.clone());
  EXPECT_TRUE(alphaCopy->equals(alpha));
  // The value 1 has alpha 0, yet it makes the cursors differ: alpha cursors compare invisible
  // pixels too.
  alpha.buffer.setPixel(Point(11, 0), 1);
  EXPECT_FALSE(alphaCopy->equals(alpha));
}

TEST(Cursor, RenderOntoAFramebuffer) {
  // A mask cursor drawn into a buffer of another format is converted; its transparent pixels
  // leave the target alone.
  ArrowCursor arrow(12, PixelFormat(), nullptr);
  ManagedPixelBuffer fb(PixelFormat::rgb888(), Rect(0, 0, 40, 40));
  fb.fillRect(fb.getRect(), 0x123456);
  // At (30, 30) the 12 x 21 arrow runs past the right and bottom edges of the 40 x 40 buffer, so
  // this also covers clipping.
  arrow.renderOnto(fb, Point(30, 30));
  EXPECT_EQ(fb.getPixel(Point(30, 30)), 0x000000u);
  // This is row 2, column 1 of the arrow, the first white pixel inside the outline.
  EXPECT_EQ(fb.getPixel(Point(31, 32)), 0xffffffu);
  EXPECT_EQ(fb.getPixel(Point(32, 30)), 0x123456u);
  EXPECT_EQ(fb.getPixel(Point(29, 30)), 0x123456u);

  // An alpha cursor is composited over the target, premultiplied.
  CursorWithAlpha alpha(PixelFormat::argb8888(), Rect(-1, -1, 1, 1));
  // One opaque blue pixel and one black pixel at alpha 128, lying diagonally with the hotspot on
  // the second.
  alpha.buffer.setPixel(Point(-1, -1), 0xff0000ff);
  alpha.buffer.setPixel(Point(0, 0), 0x80000000);
  fb.fillRect(fb.getRect(), 0xffffff);
  alpha.renderOnto(fb, Point(0, 0));
  // The pixel at (-1, -1) falls off the target's edge.
  EXPECT_EQ(fb.getPixel(Point(0, 0)), 0x7f7f7fu);
  // One step down and right, the blue pixel lands on (0, 0) and replaces what the first drawing
  // left there.
  alpha.renderOnto(fb, Point(1, 1));
  EXPECT_EQ(fb.getPixel(Point(0, 0)), 0x0000ffu);
  EXPECT_NEAR(static_cast<int>(fb.getPixel(Point(1, 1)) & 0xff), 0x7f, 1);
}

TEST(Cursor, BuiltInCursorsAndOutline) {
  CursorWithMask& dot = rfb::dotCursor();
  EXPECT_EQ(dot.getRect(), Rect(-2, -2, 3, 3));
  EXPECT_EQ(dot.buffer.getPixel(Point(-2, 0)), 7u);
  EXPECT_EQ(dot.buffer.getPixel(Point(1, 1)), 0u);
  // Five opaque pixels fill the top five bits of each row's single byte: 0xf8.
  for (int y = 0; y < 5; ++y)
    EXPECT_EQ(dot.mask[y], 0xf8);

  CursorWithMask& empty = rfb::emptyCursor();
  // The caller can write to the shared cursor, but the next call must return it with a clear mask
  // again.
  empty.mask[0] = 0x80;
  EXPECT_EQ(rfb::emptyCursor().mask[0], 0);

  std::unique_ptr<CursorWithMask> c = maskCursor({"....", ".K..", "...."}, Point(0, 0), rgbOf);
  c->addOutline(0x0000ff);
  // The border goes to the four direct neighbours and not to the diagonal ones. Border pixels
  // become opaque, while the original pixel keeps its colour.
  const char* want[] = {".x..", "xKx.", ".x.."};
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(c->maskBit(Point(x, y)), want[y][x] != '.') << x << "," << y;
      if (want[y][x] == 'x') {
        EXPECT_EQ(c->buffer.getPixel(Point(x, y)), 0x0000ffu);
      }
    }
  EXPECT_EQ(c->buffer.getPixel(Point(1, 1)), 0u);
}

} // namespace
