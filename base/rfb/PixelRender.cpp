// Rendering between buffers of any two pixel formats through RGBA, and blending a colour
// through a coverage mask.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/rfb/ColourMap.h"
#include "base/rfb/PixelBuffer.h"
#include "base/rfb/rawPixel.h"

namespace rfb {

namespace {

struct RenderJob {
  const uint8_t* src;
  size_t srcStride; // bytes
  const PixelFormat& srcPF;
  const ColourMap* srcMap;
  uint8_t* dst;
  size_t dstStride; // bytes
  const PixelFormat& dstPF;
  const ColourMap* dstMap;
  int width;
  int height;
  RGBAOp op;
};

// The vector paths work on four 32-bit pixel values at a time in a portable vector type. Channel
// values of 0..255 stay in those 32-bit lanes; products below 65536 of such a value fit the low
// 16 bits of a lane and are done as 16-bit multiplies, the high halves multiplying 0 by 0.
typedef uint32_t Pixels4 __attribute__((vector_size(16)));
typedef uint16_t Halves8 __attribute__((vector_size(16)));

inline Pixels4 mulSmall(Pixels4 v, Pixels4 f) {
  return reinterpret_cast<Pixels4>(reinterpret_cast<Halves8>(v) * reinterpret_cast<Halves8>(f));
}

// (x + 127) / 255, exact for 0 <= x <= 255 * 255.
inline Pixels4 divRound255(Pixels4 x) {
  Pixels4 t = x + 128;
  return (t + (t >> 8)) >> 8;
}

// (c * factor + offset) >> shift equals (c * max + 127) / 255 for every c of 0..255, with
// c * factor + offset below 65536: the scaling of pixelFromRGBA in one 16-bit multiply.
struct ScaleStep {
  uint16_t factor = 0;
  uint16_t offset = 0;
  uint32_t shift = 0;
  bool found = false;
};

constexpr ScaleStep findScaleStep(int max) {
  if (max == 0)
    return ScaleStep{0, 0, 0, true};
  for (int shift = 8; shift <= 16; ++shift) {
    for (int extra = 0; extra <= 1; ++extra) {
      int factor = max * (1 << shift) / 255 + extra;
      long lo = 0, hi = 65535 - 255L * factor;
      for (int c = 0; c < 256 && lo <= hi; ++c) {
        long want = (c * max + 127) / 255;
        lo = std::max(lo, want * (1L << shift) - long(c) * factor);
        hi = std::min(hi, (want + 1) * (1L << shift) - 1 - long(c) * factor);
      }
      if (lo <= hi)
        return ScaleStep{static_cast<uint16_t>(factor), static_cast<uint16_t>(lo),
                         static_cast<uint32_t>(shift), true};
    }
  }
  return ScaleStep();
}

// Indexed by k for the maxima 2^k - 1 of 0..255.
constexpr ScaleStep scaleSteps[9] = {findScaleStep(0),  findScaleStep(1),   findScaleStep(3),
                                     findScaleStep(7),  findScaleStep(15),  findScaleStep(31),
                                     findScaleStep(63), findScaleStep(127), findScaleStep(255)};
static_assert(scaleSteps[0].found && scaleSteps[1].found && scaleSteps[2].found &&
                  scaleSteps[3].found && scaleSteps[4].found && scaleSteps[5].found &&
                  scaleSteps[6].found && scaleSteps[7].found && scaleSteps[8].found,
              "every maximum of up to 8 bits scales in one step");

// The step of a maximum of the form 2^k - 1 up to 255; null for any other.
const ScaleStep* scaleStepOf(int max) {
  if (max > 255 || (max & (max + 1)) != 0)
    return nullptr;
  return &scaleSteps[__builtin_popcount(static_cast<unsigned>(max))];
}

// A true-colour 32-bit format whose channels decode as bytes: maxima 255, the alpha maximum 0 or
// 255, shifts inside 32 bits, no byte swap.
bool hasByteChannels(const PixelFormat& pf) {
  return pf.trueColour && pf.bpp == 32 && !pixelsNeedSwap(pf.bpp, pf.bigEndian) &&
         pf.redMax == 255 && pf.greenMax == 255 && pf.blueMax == 255 &&
         (pf.alphaMax == 0 || pf.alphaMax == 255) && pf.redShift < 32 && pf.greenShift < 32 &&
         pf.blueShift < 32 && pf.alphaShift < 32;
}

// A true-colour 16- or 32-bit format that the vector encoder writes: maxima of the form 2^k - 1
// up to 255, shifts inside 32 bits, no byte swap.
bool hasVectorEncoding(const PixelFormat& pf) {
  return pf.trueColour && (pf.bpp == 16 || pf.bpp == 32) && !pixelsNeedSwap(pf.bpp, pf.bigEndian) &&
         scaleStepOf(pf.redMax) && scaleStepOf(pf.greenMax) && scaleStepOf(pf.blueMax) &&
         scaleStepOf(pf.alphaMax) && pf.redShift < 32 && pf.greenShift < 32 &&
         pf.blueShift < 32 && pf.alphaShift < 32;
}

struct Colours4 {
  Pixels4 r, g, b, a;
};

// Byte channels decoded as rgbaFromPixel does it: an absent alpha reads as 255.
struct ByteDecoder {
  explicit ByteDecoder(const PixelFormat& pf)
      : rs(pf.redShift), gs(pf.greenShift), bs(pf.blueShift), as(pf.alphaShift),
        aMask(pf.alphaMax ? 255 : 0), aAbsent(pf.alphaMax ? 0 : 255) {}
  Colours4 operator()(Pixels4 v) const {
    return {v >> rs & 255, v >> gs & 255, v >> bs & 255, (v >> as & aMask) + aAbsent};
  }
  // The colour channels alone, for a destination without alpha.
  Colours4 colour(Pixels4 v) const { return {v >> rs & 255, v >> gs & 255, v >> bs & 255, Pixels4{}}; }
  uint32_t rs, gs, bs, as, aMask, aAbsent;
};

// Channels of 0..255 encoded as pixelFromRGBA does it.
class VectorEncoder {
public:
  explicit VectorEncoder(const PixelFormat& pf)
      : r(pf.redMax, pf.redShift), g(pf.greenMax, pf.greenShift), b(pf.blueMax, pf.blueShift),
        a(pf.alphaMax, pf.alphaShift) {}
  Pixels4 operator()(const Colours4& c) const { return colour(c) | a(c.a); }
  Pixels4 colour(const Colours4& c) const { return r(c.r) | g(c.g) | b(c.b); }

private:
  struct Channel {
    Channel(int max, uint32_t place_) : step(*scaleStepOf(max)), place(place_) {}
    Pixels4 operator()(Pixels4 c) const {
      return (mulSmall(c, Pixels4{} + step.factor) + step.offset) >> step.shift << place;
    }
    ScaleStep step;
    uint32_t place;
  };
  Channel r, g, b, a;
};

// Runs f over the rows four pixels at a time, f(source pixels, destination pixels) giving the
// new destination pixels; the destination is read only when f needs it (32-bit pixels alone).
// For a 16-bit destination eight pixels are taken at once, split even and odd, so that the
// results pack into memory order. A row's last pixels go through a padded copy, so that every
// pixel takes the same arithmetic.
template <int DstBytes, bool ReadsDest, class F>
void forEachFour(const RenderJob& job, F f) {
  static_assert(!ReadsDest || DstBytes == 4, "destinations are read at 32 bits only");
  auto eight = [&](const uint8_t* s, uint8_t* d) {
    Pixels4 lo, hi, dlo = {}, dhi = {};
    memcpy(&lo, s, 16);
    memcpy(&hi, s + 16, 16);
    if constexpr (DstBytes == 4) {
      if constexpr (ReadsDest) {
        memcpy(&dlo, d, 16);
        memcpy(&dhi, d + 16, 16);
      }
      Pixels4 out[2] = {f(lo, dlo), f(hi, dhi)};
      memcpy(d, out, 32);
    } else {
      Pixels4 even = __builtin_shufflevector(lo, hi, 0, 2, 4, 6);
      Pixels4 odd = __builtin_shufflevector(lo, hi, 1, 3, 5, 7);
      Pixels4 packed = (f(even, dlo) & 0xffff) | f(odd, dhi) << 16;
      memcpy(d, &packed, 16);
    }
  };
  const int width = job.width, height = job.height;
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = job.src + y * job.srcStride;
    uint8_t* d = job.dst + y * job.dstStride;
    int x = 0;
    for (; x + 8 <= width; x += 8)
      eight(s + 4 * x, d + DstBytes * x);
    if (x < width) {
      int n = width - x;
      uint8_t sPad[32] = {}, dPad[32] = {};
      memcpy(sPad, s + 4 * x, 4 * n);
      memcpy(dPad, d + DstBytes * x, DstBytes * n);
      eight(sPad, dPad);
      memcpy(d + DstBytes * x, dPad, DstBytes * n);
    }
  }
}

// The vector paths of 32-bit byte-channel sources; false when the job is not theirs.
template <int DstBytes>
bool renderByteChannels(const RenderJob& job) {
  if (!hasByteChannels(job.srcPF) || !hasVectorEncoding(job.dstPF))
    return false;
  const ByteDecoder in(job.srcPF);
  const VectorEncoder out(job.dstPF);
  if (job.op == rgbaCopy) {
    if (job.dstPF.alphaMax)
      forEachFour<DstBytes, false>(job, [&](Pixels4 sv, Pixels4) { return out(in(sv)); });
    else
      forEachFour<DstBytes, false>(job, [&](Pixels4 sv, Pixels4) { return out.colour(in.colour(sv)); });
    return true;
  }
  if constexpr (DstBytes == 4) {
    if (job.op == rgbaOver && hasByteChannels(job.dstPF)) {
      const ByteDecoder under(job.dstPF);
      auto over = [](Pixels4 dc, Pixels4 sc, Pixels4 k) {
        Pixels4 c = divRound255(mulSmall(dc, k)) + sc;
        return c > 255 ? Pixels4{} + 255 : c;
      };
      if (job.dstPF.alphaMax) {
        forEachFour<DstBytes, true>(job, [&](Pixels4 sv, Pixels4 dv) {
          Colours4 s = in(sv), d = under(dv);
          Pixels4 k = 255 - s.a;
          return out(Colours4{over(d.r, s.r, k), over(d.g, s.g, k), over(d.b, s.b, k),
                              over(d.a, s.a, k)});
        });
      } else {
        forEachFour<DstBytes, true>(job, [&](Pixels4 sv, Pixels4 dv) {
          Colours4 s = in(sv), d = under.colour(dv);
          Pixels4 k = 255 - s.a;
          return out.colour(
              Colours4{over(d.r, s.r, k), over(d.g, s.g, k), over(d.b, s.b, k), Pixels4{}});
        });
      }
      return true;
    }
  }
  return false;
}

// Every pixel through RGBA: both decoded, combined by the operation, encoded.
template <int DstBytes, int SrcBytes>
void renderPixels(const RenderJob& job) {
  if constexpr (SrcBytes == 4 && (DstBytes == 2 || DstBytes == 4)) {
    if (renderByteChannels<DstBytes>(job))
      return;
  }
  for (int y = 0; y < job.height; ++y) {
    const uint8_t* s = job.src + y * job.srcStride;
    uint8_t* d = job.dst + y * job.dstStride;
    for (int x = 0; x < job.width; ++x, s += SrcBytes, d += DstBytes) {
      RGBA sc, dc;
      job.srcPF.rgbaFromPixel(readRawPixel<SrcBytes>(s), &sc, job.srcMap);
      job.dstPF.rgbaFromPixel(readRawPixel<DstBytes>(d), &dc, job.dstMap);
      job.op(sc, dc);
      writeRawPixel<DstBytes>(d, job.dstPF.pixelFromRGBA(dc, job.dstMap));
    }
  }
}

using Converter = void (*)(const RenderJob&);

constexpr Converter renderPixels8from8 = renderPixels<1, 1>;
constexpr Converter renderPixels8from16 = renderPixels<1, 2>;
constexpr Converter renderPixels8from24 = renderPixels<1, 3>;
constexpr Converter renderPixels8from32 = renderPixels<1, 4>;
constexpr Converter renderPixels16from8 = renderPixels<2, 1>;
constexpr Converter renderPixels16from16 = renderPixels<2, 2>;
constexpr Converter renderPixels16from24 = renderPixels<2, 3>;
constexpr Converter renderPixels16from32 = renderPixels<2, 4>;
constexpr Converter renderPixels24from8 = renderPixels<3, 1>;
constexpr Converter renderPixels24from16 = renderPixels<3, 2>;
constexpr Converter renderPixels24from24 = renderPixels<3, 3>;
constexpr Converter renderPixels24from32 = renderPixels<3, 4>;
constexpr Converter renderPixels32from8 = renderPixels<4, 1>;
constexpr Converter renderPixels32from16 = renderPixels<4, 2>;
constexpr Converter renderPixels32from24 = renderPixels<4, 3>;
constexpr Converter renderPixels32from32 = renderPixels<4, 4>;

// Indexed by destination, then source bytes per pixel, less one.
constexpr Converter converters[4][4] = {
    {renderPixels8from8, renderPixels8from16, renderPixels8from24, renderPixels8from32},
    {renderPixels16from8, renderPixels16from16, renderPixels16from24, renderPixels16from32},
    {renderPixels24from8, renderPixels24from16, renderPixels24from24, renderPixels24from32},
    {renderPixels32from8, renderPixels32from16, renderPixels32from24, renderPixels32from32},
};

bool hasConverter(int bpp) {
  return bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32;
}

int clamp255(int c) {
  return std::min(std::max(c, 0), 255);
}

} // namespace

void PixelBuffer::renderOnto(const Point& srcPos, FullFramePixelBuffer& dest, const Rect& destRect,
                             RGBAOp op) const {
  Point shift(destRect.x1 - srcPos.x, destRect.y1 - srcPos.y);
  Rect area = destRect.clippedTo(dest.getRect()).clippedTo(rect.translated(shift));
  if (area.isEmpty())
    return;
  Rect srcArea = area.translated(-shift);
  int srcStride = 0;
  if (op == rgbaCopy || (op == rgbaOver && pf.alphaMax == 0)) {
    if (pf.equal(dest.getPF())) {
      const uint8_t* pixels = getPixelsR(srcArea, &srcStride);
      dest.imageRect(area, pixels, srcStride);
      return;
    }
    op = rgbaCopy;
  }
  const PixelFormat& dstPF = dest.getPF();
  if (!hasConverter(pf.bpp) || !hasConverter(dstPF.bpp))
    return;
  int dstStride = 0;
  const uint8_t* src = getPixelsR(srcArea, &srcStride);
  uint8_t* dst = dest.getPixelsRW(area, &dstStride);
  RenderJob job{src,
                static_cast<size_t>(srcStride) * bytesPerPixel(),
                pf,
                getColourMap(),
                dst,
                static_cast<size_t>(dstStride) * dest.bytesPerPixel(),
                dstPF,
                dest.getColourMap(),
                area.width(),
                area.height(),
                op};
  converters[dstPF.bpp / 8 - 1][pf.bpp / 8 - 1](job);
}

void FullFramePixelBuffer::maskBlendFill(const Rect& r, const RGBA& colour, const uint8_t* mask,
                                         int maskStride) {
  Rect part = r.clippedTo(rect);
  if (part.isEmpty())
    return;
  if (maskStride == 0)
    maskStride = r.width();
  const RGBA c{clamp255(colour.r), clamp255(colour.g), clamp255(colour.b), clamp255(colour.a)};
  bool direct = pf.equal(PixelFormat::rgb888());
  for (int y = part.y1; y < part.y2; ++y) {
    const uint8_t* coverage =
        mask + static_cast<size_t>(y - r.y1) * maskStride + (part.x1 - r.x1);
    for (int x = part.x1; x < part.x2; ++x, ++coverage) {
      int m = *coverage;
      int k = 255 - (c.a * m + 127) / 255;
      Point at(x, y);
      if (direct) {
        uint32_t v = getPixel(at);
        auto mix = [&](int byte, int q) {
          return static_cast<uint32_t>(std::min((byte * k + q * m + 127) / 255, 255));
        };
        setPixel(at, mix(v >> 16 & 255, c.r) << 16 | mix(v >> 8 & 255, c.g) << 8 | mix(v & 255, c.b));
      } else {
        RGBA d;
        pf.rgbaFromPixel(getPixel(at), &d, colourMap);
        d.r = (d.r * k + c.r * m + 127) / 255;
        d.g = (d.g * k + c.g * m + 127) / 255;
        d.b = (d.b * k + c.b * m + 127) / 255;
        d.a = (c.a * m + d.a * k + 127) / 255;
        setPixel(at, pf.pixelFromRGBA(d, colourMap));
      }
    }
  }
}

} // namespace rfb
