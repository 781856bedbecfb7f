/*
 * Describes how colours are packed into pixels of 8 to 32 bits, and converts between such pixels
 * and channel values of 0 to 255. A true-colour format holds a maximum and a shift per channel;
 * otherwise the pixel is an index into a ColourMap. Both conversions work on the pixel as a
 * number, so where the byte order calls for it, rgbaFromPixel swaps before taking channels apart
 * and pixelFromRGBA swaps after putting them together. The remaining code compares, checks and
 * adjusts formats, and carries them as text or as a fixed 16-byte record whose write and read must
 * agree field by field.
 */
#include "base/rfb/PixelFormat.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "base/plat/strutil.h"
#include "base/rdr/InStream.h"
#include "base/rdr/OutStream.h"
#include "base/rfb/ColourMap.h"
#include "base/rfb/RGBA.h"
#include "base/rfb/rawPixel.h"

namespace rfb {

namespace {

// For a maximum of the form 2^k - 1 this is the width of the channel in bits.
int bitsSet(unsigned v) {
  return __builtin_popcount(v);
}

// Whether m is 2^k - 1 with k > 0.
bool fills(int m, int k) {
  // The limit of 16 matches the 16-bit maxima and keeps the shift within an int.
  return k > 0 && k <= 16 && m == (1 << k) - 1;
}

// The channel's value in a pixel; a channel shifted out of 32 bits is 0.
int channelOf(uint32_t pixel, uint8_t shift, uint16_t max) {
  return shift < 32 ? static_cast<int>(pixel >> shift & max) : 0;
}

// A channel value of 0..max on the scale 0..255.
int to255(int c, int max) {
  if (max == 255)
    return c;
  // Adding half the divisor rounds to nearest: 16 of 31 becomes (4080 + 15) / 31 = 132. A channel
  // with maximum 0 does not exist and reads as 0, without a division.
  return max ? (c * 255 + max / 2) / max : 0;
}

// A value of 0..255 on the scale 0..max.
uint32_t from255(int c, int max) {
  // Rounds to nearest as well, so 132 goes back to 16 of 31. A maximum of 0 gives 0, so a channel
  // that does not exist adds no bits to a pixel.
  return static_cast<uint32_t>(max == 255 ? c : (c * max + 127) / 255);
}

// A channel value in its place within a 32-bit pixel; a channel shifted out of it has no bits.
uint32_t placed(uint32_t c, uint8_t shift) {
  return shift < 32 ? c << shift : 0;
}

int clamp255(int c) {
  return c < 0 ? 0 : c > 255 ? 255 : c;
}

} // namespace

// The casts cut the arguments to the field widths without a check; whether the fields fit together
// is a question for isValid.
PixelFormat::PixelFormat(int bpp_, int depth_, bool bigEndian_, bool trueColour_, int redMax_,
                         int greenMax_, int blueMax_, int redShift_, int greenShift_,
                         int blueShift_, int alphaShift_, int alphaMax_)
    : bpp(static_cast<uint8_t>(bpp_)), depth(static_cast<uint8_t>(depth_)), bigEndian(bigEndian_),
      trueColour(trueColour_), redMax(static_cast<uint16_t>(redMax_)),
      greenMax(static_cast<uint16_t>(greenMax_)), blueMax(static_cast<uint16_t>(blueMax_)),
      alphaMax(static_cast<uint16_t>(alphaMax_)), redShift(static_cast<uint8_t>(redShift_)),
      greenShift(static_cast<uint8_t>(greenShift_)), blueShift(static_cast<uint8_t>(blueShift_)),
      alphaShift(static_cast<uint8_t>(alphaShift_)) {}

// Built on first use and shared from then on, like the other named formats, so the reference can
// be kept.
const PixelFormat& PixelFormat::rgb888() {
  static const PixelFormat pf(32, 24, false, true, 255, 255, 255, 16, 8, 0);
  return pf;
}

const PixelFormat& PixelFormat::bgr888() {
  static const PixelFormat pf(32, 24, false, true, 255, 255, 255, 0, 8, 16);
  return pf;
}

const PixelFormat& PixelFormat::rgb565() {
  static const PixelFormat pf(16, 16, false, true, 31, 63, 31, 11, 5, 0);
  return pf;
}

const PixelFormat& PixelFormat::rgb555() {
  static const PixelFormat pf(16, 15, false, true, 31, 31, 31, 10, 5, 0);
  return pf;
}

const PixelFormat& PixelFormat::rgb222() {
  static const PixelFormat pf(8, 6, false, true, 3, 3, 3, 4, 2, 0);
  return pf;
}

const PixelFormat& PixelFormat::rgb111() {
  static const PixelFormat pf(8, 3, false, true, 1, 1, 1, 2, 1, 0);
  return pf;
}

// Pixels are colour map indices, so the channel fields play no part and are 0.
const PixelFormat& PixelFormat::pal8() {
  static const PixelFormat pf(8, 8, false, false, 0, 0, 0, 0, 0, 0);
  return pf;
}

const PixelFormat& PixelFormat::argb8888() {
  static const PixelFormat pf(32, 32, false, true, 255, 255, 255, 16, 8, 0, 24, 255);
  return pf;
}

namespace {

// Works on a copy, so the shared format passed in stays as it is.
PixelFormat littleEndian(PixelFormat pf) {
  pf.makeLittleEndian();
  return pf;
}

} // namespace

const PixelFormat& PixelFormat::rgb888LE() {
  static const PixelFormat pf = littleEndian(rgb888());
  return pf;
}

const PixelFormat& PixelFormat::argb8888LE() {
  static const PixelFormat pf = littleEndian(argb8888());
  return pf;
}

const PixelFormat& PixelFormat::bgr888LE() {
  static const PixelFormat pf = littleEndian(bgr888());
  return pf;
}

const PixelFormat& PixelFormat::abgr8888LE() {
  // Red is in the lowest byte and alpha in the highest, so the bytes lie in memory as red, green,
  // blue, alpha.
  static const PixelFormat pf =
      littleEndian(PixelFormat(32, 32, false, true, 255, 255, 255, 0, 8, 16, 24, 255));
  return pf;
}

// Compares only what affects the meaning of a pixel: the byte order does not count at 8 bits, nor
// do the channel fields in a colour map format, so formats can be equal with different values
// there.
bool PixelFormat::equal(const PixelFormat& other) const {
  if (bpp != other.bpp || depth != other.depth)
    return false;
  if (bpp != 8 && bigEndian != other.bigEndian)
    return false;
  if (trueColour != other.trueColour)
    return false;
  if (!trueColour)
    return true;
  return redMax == other.redMax && greenMax == other.greenMax && blueMax == other.blueMax &&
         alphaMax == other.alphaMax && redShift == other.redShift &&
         greenShift == other.greenShift && blueShift == other.blueShift &&
         alphaShift == other.alphaShift;
}

bool PixelFormat::isValid() const {
  if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
    return false;
  if (depth < 1 || depth > bpp)
    return false;
  if (!trueColour)
    return depth <= 8;
  // Each channel must end within the pixel: for rgb565, red has shift 11 and 5 bits, which just
  // reaches 16.
  return redShift + bitsSet(redMax) <= bpp && greenShift + bitsSet(greenMax) <= bpp &&
         blueShift + bitsSet(blueMax) <= bpp && alphaShift + bitsSet(alphaMax) <= bpp;
}

// Counts the bits that the channels cover once placed in the pixel; a bit shared by two channels
// counts once. For rgb565 that is 5 + 6 + 5 = 16. A colour map format keeps its depth, which has
// no channels to derive it from.
void PixelFormat::updateDepth() {
  if (!trueColour)
    return;
  depth = static_cast<uint8_t>(bitsSet(placed(redMax, redShift) | placed(greenMax, greenShift) |
                                       placed(blueMax, blueShift) | placed(alphaMax, alphaShift)));
}

// True when no channel crosses a byte boundary. Only then can a change of byte order be expressed
// by new shifts.
bool PixelFormat::byteAligned() const {
  return redMax <= 255 && greenMax <= 255 && blueMax <= 255 && alphaMax <= 255 &&
         redShift % 8 == 0 && greenShift % 8 == 0 && blueShift % 8 == 0 && alphaShift % 8 == 0;
}

// Describes the same bytes in memory as a little-endian pixel by moving the shifts; no pixel data
// is touched. Returns false, with the format unchanged, when a channel would be torn apart, as
// green would be in a big-endian rgb565.
bool PixelFormat::makeLittleEndian() {
  if (!bigEndian)
    return true;
  // 8-bit pixels have no byte order and 24-bit pixels always lie least significant byte first.
  if (bpp == 8 || bpp == 24) {
    bigEndian = false;
    return true;
  }
  if (!byteAligned())
    return false;
  bool withAlpha = alphaMax != 0;
  // Reversing the bytes moves the one at shift s to top - s: in 32 bits, red at 16 goes to 24 - 16
  // = 8. A shift above top would turn negative, hence the test before any field is changed.
  int top = bpp - 8;
  if (redShift > top || greenShift > top || blueShift > top || (withAlpha && alphaShift > top))
    return false;
  bigEndian = false;
  redShift = static_cast<uint8_t>(top - redShift);
  greenShift = static_cast<uint8_t>(top - greenShift);
  blueShift = static_cast<uint8_t>(top - blueShift);
  if (withAlpha)
    alphaShift = static_cast<uint8_t>(top - alphaShift);
  return true;
}

void PixelFormat::rgbaFromPixel(uint32_t pixel, RGBA* out, const ColourMap* colourMap) const {
  if (pixelsNeedSwap(bpp, bigEndian))
    pixel = swapPixel(pixel, bpp);
  if (!trueColour) {
    Colour c;
    // Without a map, or with an index beyond its end, c keeps its default value.
    if (colourMap && pixel < static_cast<uint32_t>(colourMap->numColours()))
      colourMap->lookup(static_cast<int>(pixel), &c);
    *out = RGBA{c.r, c.g, c.b, 255};
    return;
  }
  out->r = to255(channelOf(pixel, redShift, redMax), redMax);
  out->g = to255(channelOf(pixel, greenShift, greenMax), greenMax);
  out->b = to255(channelOf(pixel, blueShift, blueMax), blueMax);
  // A format without alpha counts as opaque.
  out->a = alphaMax ? to255(channelOf(pixel, alphaShift, alphaMax), alphaMax) : 255;
}

uint32_t PixelFormat::pixelFromRGBA(const RGBA& colour, const ColourMap* colourMap) const {
  // Channels may come in outside 0..255; unclamped, they would spill into neighbouring channels.
  int r = clamp255(colour.r), g = clamp255(colour.g), b = clamp255(colour.b);
  uint32_t pixel = 0;
  if (trueColour) {
    // In rgb565 full red becomes 31 << 11, which is 0xf800.
    pixel = placed(from255(r, redMax), redShift) | placed(from255(g, greenMax), greenShift) |
            placed(from255(b, blueMax), blueShift) |
            placed(from255(clamp255(colour.a), alphaMax), alphaShift);
  } else if (colourMap) {
    // The result is the index of a map entry, not a colour. Without a map the pixel stays 0.
    pixel = static_cast<uint32_t>(colourMap->findNearest(Colour{r, g, b}));
  }
  if (pixelsNeedSwap(bpp, bigEndian))
    pixel = swapPixel(pixel, bpp);
  return pixel;
}

void PixelFormat::write(rdr::OutStream& os) const {
  os.writeU8(bpp);
  os.writeU8(depth);
  os.writeU8(bigEndian ? 1 : 0);
  os.writeU8(trueColour ? 1 : 0);
  os.writeU16(redMax);
  os.writeU16(greenMax);
  os.writeU16(blueMax);
  os.writeU8(redShift);
  os.writeU8(greenShift);
  os.writeU8(blueShift);
  os.writeU8(alphaShift);
  os.writeU16(alphaMax);
}

void PixelFormat::read(rdr::InStream& is) {
  // Filled in a local first, so an exception from the stream part way through would leave this
  // format as it was.
  PixelFormat pf;
  pf.bpp = is.readU8();
  pf.depth = is.readU8();
  pf.bigEndian = is.readU8() != 0;
  pf.trueColour = is.readU8() != 0;
  pf.redMax = is.readU16();
  pf.greenMax = is.readU16();
  pf.blueMax = is.readU16();
  pf.redShift = is.readU8();
  pf.greenShift = is.readU8();
  pf.blueShift = is.readU8();
  pf.alphaShift = is.readU8();
  pf.alphaMax = is.readU16();
  // The alpha fields were padding once: they count only when the depth includes them.
  int colourBits = bitsSet(pf.redMax) + bitsSet(pf.greenMax) + bitsSet(pf.blueMax);
  // Three 8-bit colours with depth 24 drop the alpha fields, whatever they hold; with depth 32 and
  // an alpha maximum of 255 they are kept.
  if (pf.alphaMax == 0 || pf.depth != colourBits + bitsSet(pf.alphaMax)) {
    pf.alphaMax = 0;
    pf.alphaShift = 0;
  }
  *this = pf;
}

// Accepts pal1 to pal8, and rgb or bgr followed by three digits from 1 to 9, in upper or lower
// case. Fields are assigned only once the whole text is accepted, so a false result leaves the
// format unchanged.
bool PixelFormat::parse(const char* text) {
  if (!text)
    return false;
  if (strncasecmp(text, "pal", 3) == 0) {
    // A missing number gives 0 and is refused by the range test.
    long n = strtol(text + 3, nullptr, 10);
    if (n < 1 || n > 8)
      return false;
    trueColour = false;
    depth = static_cast<uint8_t>(n);
    bpp = 8;
    bigEndian = false;
    return true;
  }
  if (strlen(text) != 6)
    return false;
  bool rgb = strncasecmp(text, "rgb", 3) == 0;
  if (!rgb && strncasecmp(text, "bgr", 3) != 0)
    return false;
  int bits[3];
  for (int i = 0; i < 3; ++i) {
    char c = text[3 + i];
    if (c < '1' || c > '9')
      return false;
    bits[i] = c - '0';
  }
  // rgb565 gives 5, 6 and 5: green lies above the last channel at shift 5, and red above both at
  // 11. For bgr the same places are used with red and blue exchanged.
  int x = bits[0], y = bits[1], z = bits[2];
  // The first channel is on top, the last at bit 0.
  uint16_t topMax = static_cast<uint16_t>((1 << x) - 1);
  uint16_t bottomMax = static_cast<uint16_t>((1 << z) - 1);
  greenMax = static_cast<uint16_t>((1 << y) - 1);
  greenShift = static_cast<uint8_t>(z);
  redMax = rgb ? topMax : bottomMax;
  blueMax = rgb ? bottomMax : topMax;
  redShift = static_cast<uint8_t>(rgb ? y + z : 0);
  blueShift = static_cast<uint8_t>(rgb ? 0 : y + z);
  trueColour = true;
  depth = static_cast<uint8_t>(x + y + z);
  // The smallest of 8, 16 and 32 bits that holds the depth. 24 is never chosen, so rgb888 means
  // 32-bit pixels with 8 bits unused.
  bpp = depth < 9 ? 8 : depth <= 16 ? 16 : 32;
  bigEndian = false;
  return true;
}

char* PixelFormat::print(char (&buf)[PrintSize]) const {
  plat::strBufAppendF(buf, "depth %d (%d bpp)", depth, bpp);
  if (bpp != 8)
    plat::strBufAppendF(buf, " %s-endian", bigEndian ? "big" : "little");
  if (!trueColour) {
    plat::strBufAppend(buf, PrintSize, " colour-map");
    return buf;
  }

  // The depth stands for the top of the used bits, so unused bits above the channels do not
  // prevent a short name.
  const int d = depth, r = redShift, g = greenShift, b = blueShift, a = alphaShift;
  const int R = redMax, G = greenMax, B = blueMax, A = alphaMax;
  // A short name is used only if it says everything: the channels must touch, and each must fill
  // its space. In rgb565 the gaps between shifts are 5 and 6 and the top channel has 16 - 11 = 5
  // bits, which suit the maxima 31, 63 and 31.
  if (b < g && g < r && fills(B, g - b) && fills(G, r - g)) {
    bool redOnTop = r < d && fills(R, d - r);
    if (redOnTop && A == 0 && b == 0)
      return plat::strBufAppendF(buf, " rgb%d%d%d", d - r, r - g, g - b);
    // Alpha below the colours, filling the bits under blue.
    if (redOnTop && A != 0 && a == 0 && b > 0 && fills(A, b))
      return plat::strBufAppendF(buf, " rgba%d%d%d%d", d - r, r - g, g - b, b);
    // Alpha on top; with blue at bit 0, the shift of green is also the width of blue.
    if (b == 0 && A != 0 && r < a && a < d && fills(R, a - r) && fills(A, d - a))
      return plat::strBufAppendF(buf, " argb%d%d%d%d", d - a, a - r, r - g, g);
  }
  // The same tests with red and blue exchanged.
  if (r < g && g < b && fills(R, g - r) && fills(G, b - g)) {
    bool blueOnTop = b < d && fills(B, d - b);
    if (blueOnTop && A == 0 && r == 0)
      return plat::strBufAppendF(buf, " bgr%d%d%d", d - b, b - g, g - r);
    if (blueOnTop && A != 0 && a == 0 && r > 0 && fills(A, r))
      return plat::strBufAppendF(buf, " bgra%d%d%d%d", d - b, b - g, g - r, r);
    if (r == 0 && A != 0 && b < a && a < d && fills(B, a - b) && fills(A, d - a))
      return plat::strBufAppendF(buf, " abgr%d%d%d%d", d - a, a - b, b - g, g);
  }
  // Formats with gaps or unusual maxima are spelled out in full.
  plat::strBufAppendF(buf, " rgb max %d,%d,%d shift %d,%d,%d", R, G, B, r, g, b);
  if (A != 0)
    plat::strBufAppendF(buf, " alpha max %d shift %d", A, a);
  return buf;
}

} // namespace rfb
