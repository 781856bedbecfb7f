// The common colour form through which pixels of different formats are converted and
// composited, and the operations that combine a source colour into a destination colour.
#pragma once

namespace rfb {

// Each channel normally 0..255.
struct RGBA {
  int r = 0;
  int g = 0;
  int b = 0;
  int a = 0;

  bool operator==(const RGBA& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
  bool operator!=(const RGBA& o) const { return !(*this == o); }
};

// Combines the source into the destination.
using RGBAOp = void (*)(const RGBA& src, RGBA& dst);

// The destination becomes the source.
void rgbaCopy(const RGBA& src, RGBA& dst);
// Source over destination, the source's colour premultiplied by its alpha.
void rgbaOver(const RGBA& src, RGBA& dst);
// The source's luminance in every colour channel, with the source's alpha.
void rgbaGrey(const RGBA& src, RGBA& dst);
// The source's luminance over the destination.
void rgbaGreyOver(const RGBA& src, RGBA& dst);
// The source's colour multiplied by its alpha.
void rgbaPremultiply(const RGBA& src, RGBA& dst);
// The source's colour divided by its alpha; all zero when the alpha is 0.
void rgbaUnpremultiply(const RGBA& src, RGBA& dst);
// The source over the destination at half strength.
void rgbaOverHalf(const RGBA& src, RGBA& dst);

} // namespace rfb
