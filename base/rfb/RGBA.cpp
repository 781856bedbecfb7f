/*
 * Implements the operations that combine a source colour into a destination colour, in integer
 * arithmetic on channels of 0..255. Adding 127 before dividing by 255 rounds to nearest. Nothing
 * is clamped, so over needs a source colour no larger than its alpha to stay within 255.
 */
#include "base/rfb/RGBA.h"

namespace rfb {

namespace {

// Luminance of the source's colour, in 16-bit fixed point weights.
int luminance(const RGBA& c) {
  // The weights add up to 65536, so white stays 255; pure red gives 5013555 >> 16 = 76.
  return (19661 * c.r + 38666 * c.g + 7209 * c.b) >> 16;
}

} // namespace

void rgbaCopy(const RGBA& src, RGBA& dst) {
  dst = src;
}

void rgbaOver(const RGBA& src, RGBA& dst) {
  int k = 255 - src.a;
  dst.r = (dst.r * k + 127) / 255 + src.r;
  dst.g = (dst.g * k + 127) / 255 + src.g;
  dst.b = (dst.b * k + 127) / 255 + src.b;
  dst.a = (dst.a * k + 127) / 255 + src.a;
}

void rgbaGrey(const RGBA& src, RGBA& dst) {
  int y = luminance(src);
  dst = RGBA{y, y, y, src.a};
}

void rgbaGreyOver(const RGBA& src, RGBA& dst) {
  int y = luminance(src);
  int k = 255 - src.a;
  dst.r = y + (dst.r * k + 127) / 255;
  dst.g = y + (dst.g * k + 127) / 255;
  dst.b = y + (dst.b * k + 127) / 255;
  dst.a = src.a + (dst.a * k + 127) / 255;
}

void rgbaPremultiply(const RGBA& src, RGBA& dst) {
  dst.r = (src.a * src.r + 127) / 255;
  dst.g = (src.a * src.g + 127) / 255;
  dst.b = (src.a * src.b + 127) / 255;
  dst.a = src.a;
}

void rgbaUnpremultiply(const RGBA& src, RGBA& dst) {
  if (src.a == 0) {
    dst = RGBA();
    return;
  }
  dst.r = (src.r * 255 + src.a / 2) / src.a;
  dst.g = (src.g * 255 + src.a / 2) / src.a;
  dst.b = (src.b * 255 + src.a / 2) / src.a;
  dst.a = src.a;
}

void rgbaOverHalf(const RGBA& src, RGBA& dst) {
  // Source alpha 255 counts as 127, leaving the destination a weight of 128. Each channel's sum is
  // divided once, so it is rounded once.
  int k = 255 - (src.a * 127 + 127) / 255;
  dst.r = (dst.r * k + src.r * 127 + 127) / 255;
  dst.g = (dst.g * k + src.g * 127 + 127) / 255;
  dst.b = (dst.b * k + src.b * 127 + 127) / 255;
  dst.a = (dst.a * k + src.a * 127 + 127) / 255;
}

} // namespace rfb
