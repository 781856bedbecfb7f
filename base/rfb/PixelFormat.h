// Pixel formats: how the bits of one pixel encode a colour, with the 16-byte wire form.
#pragma once

#include <cstdint>

namespace rdr {
class InStream;
class OutStream;
} // namespace rdr

namespace rfb {

class ColourMap;
struct RGBA;

// A true-colour pixel value is r << redShift | g << greenShift | b << blueShift | a << alphaShift.
// In memory 16- and 32-bit pixels lie least significant byte first, or most significant first
// when bigEndian is set; 24-bit pixels always lie least significant byte first; 8-bit pixels have
// no byte order. A colour-mapped pixel value is an index into the buffer's colour map.
class PixelFormat {
public:
  static constexpr int PrintSize = 128;
  static constexpr int WireSize = 16;

  // depth 8 (8 bpp) bgr233.
  PixelFormat() = default;
  PixelFormat(int bpp, int depth, bool bigEndian, bool trueColour, int redMax, int greenMax,
              int blueMax, int redShift, int greenShift, int blueShift, int alphaShift = 0,
              int alphaMax = 0);

  static const PixelFormat& rgb888();
  static const PixelFormat& bgr888();
  static const PixelFormat& rgb565();
  static const PixelFormat& rgb555();
  static const PixelFormat& rgb222();
  static const PixelFormat& rgb111();
  static const PixelFormat& pal8();
  static const PixelFormat& argb8888();
  static const PixelFormat& rgb888LE();
  static const PixelFormat& argb8888LE();
  static const PixelFormat& bgr888LE();
  static const PixelFormat& abgr8888LE();

  // Same meaning of every pixel: the byte order of 8-bit formats and the channels of
  // colour-mapped formats do not count.
  bool equal(const PixelFormat& other) const;
  // bpp 8, 16, 24 or 32; depth 1..bpp (at most 8 when colour-mapped); every true-colour channel
  // inside the pixel. Formats from outside are checked with it before use.
  bool isValid() const;
  // Sets depth to the number of channel bits of a true-colour format.
  void updateDepth();
  // Every maximum at most 255 and every shift a multiple of 8.
  bool byteAligned() const;
  // Turns a big-endian format into the little-endian format of the same bytes in memory; false,
  // and nothing changed, when the channels are not whole bytes.
  bool makeLittleEndian();

  // A raw pixel, as read from memory, as a colour; a colour-mapped pixel without an entry in
  // the map is opaque black.
  void rgbaFromPixel(uint32_t pixel, RGBA* out, const ColourMap* colourMap) const;
  // The raw pixel of a colour, ready to store; channels are clamped to 0..255 first.
  uint32_t pixelFromRGBA(const RGBA& colour, const ColourMap* colourMap) const;

  void write(rdr::OutStream& os) const;
  // Alpha fields that do not fit the depth are taken as no alpha.
  void read(rdr::InStream& is);

  // "palN" (N 1..8) or "rgbXYZ" / "bgrXYZ" (digits 1..9), prefixes in any case; false for
  // anything else, leaving the format as it was.
  bool parse(const char* text);
  // Appends the description ("depth 24 (32 bpp) little-endian rgb888") to buf and returns it.
  char* print(char (&buf)[PrintSize]) const;

  uint8_t bpp = 8;
  uint8_t depth = 8;
  bool bigEndian = false;
  bool trueColour = true;
  uint16_t redMax = 7;
  uint16_t greenMax = 7;
  uint16_t blueMax = 3;
  uint16_t alphaMax = 0;
  uint8_t redShift = 0;
  uint8_t greenShift = 3;
  uint8_t blueShift = 6;
  uint8_t alphaShift = 0;
};

} // namespace rfb
