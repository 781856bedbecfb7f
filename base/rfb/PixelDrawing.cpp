// Drawing and copying of raw pixels inside a full-frame buffer.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "base/rfb/PixelBuffer.h"
#include "base/rfb/PixelCopy.h"
#include "base/rfb/Region.h"
#include "base/rfb/rawPixel.h"

namespace rfb {

namespace {

// One-byte pixels reduce to a memset; wider ones are stored one at a time by writeRawPixel, as
// their bytes may differ from each other.
template <int Bytes>
void fillRow(uint8_t* p, int count, uint32_t pixel) {
  if constexpr (Bytes == 1) {
    memset(p, static_cast<uint8_t>(pixel), count);
  } else {
    for (int x = 0; x < count; ++x, p += Bytes)
      writeRawPixel<Bytes>(p, pixel);
  }
}

// Whether the pixel at column x of row y of a rect has its mask bit set.
bool maskBit(const uint8_t* mask, int maskStride, int maskBitOffset, int x, int y) {
  // Bits count from the most significant of each byte. With offset 3, column 9 is bit 12, which is
  // mask 0x08 of the row's second byte.
  size_t bit = static_cast<size_t>(maskBitOffset) + x;
  return mask[static_cast<size_t>(y) * maskStride + bit / 8] & (0x80 >> (bit % 8));
}

// Calls f(row, y, part, bytes per pixel as a constant) for every row of the part of r inside the
// buffer, row pointing at the row's first pixel of the part.
template <class F>
void forEachRow(FullFramePixelBuffer& pb, const Rect& r, F f) {
  // Everything after this works on the clipped part only, so f never gets a row outside the
  // buffer. Callers that index other data by position must still subtract the corner of r, not of
  // the part.
  Rect part = r.clippedTo(pb.getRect());
  if (part.isEmpty())
    return;
  int rowStride = 0;
  uint8_t* row = pb.getPixelsRW(part, &rowStride);
  // The stride comes in pixels, while row moves in bytes.
  size_t step = static_cast<size_t>(rowStride) * pb.bytesPerPixel();
  // The switch on pixel size happens once here, outside the loop, and hands f a compile-time
  // constant that can serve as a template argument.
  withPixelBytes(pb.getPF().bpp, [&](auto bytes) {
    for (int y = part.y1; y < part.y2; ++y, row += step)
      f(row, y, part, bytes);
  });
}

} // namespace

void FullFramePixelBuffer::fillRect(const Rect& r, uint32_t pixel) {
  forEachRow(*this, r, [&](uint8_t* row, int, const Rect& part, auto bytes) {
    fillRow<bytes>(row, part.width(), pixel);
  });
}

// Four filled bars of thickness t along the inside of the edges. They overlap in the corners,
// which does no harm because the same value is stored twice; an XOR could not be drawn this way.
void FullFramePixelBuffer::drawRectOutline(const Rect& r, uint32_t pixel, int t) {
  fillRect(Rect(r.x1, r.y1, r.x2, r.y1 + t), pixel);
  fillRect(Rect(r.x1, r.y1, r.x1 + t, r.y2), pixel);
  fillRect(Rect(r.x1, r.y2 - t, r.x2, r.y2), pixel);
  fillRect(Rect(r.x2 - t, r.y1, r.x2, r.y2), pixel);
}

// Bresenham's line: one step along the longer axis per pass, with error deciding when to step
// along the shorter one too. The end point is not drawn, so joined lines do not draw their shared
// point twice, and a line with equal ends draws nothing.
void FullFramePixelBuffer::drawLine(const Point& start, const Point& end, uint32_t pixel) {
  Rect box(std::min(start.x, end.x), std::min(start.y, end.y), std::max(start.x, end.x) + 1,
           std::max(start.y, end.y) + 1);
  // Only the memory request is clipped. The walk below still begins at the real start, so a partly
  // visible line keeps the pixels it would have in a larger buffer.
  box = box.clippedTo(rect);
  if (box.isEmpty())
    return;
  int boxStride = 0;
  uint8_t* origin = getPixelsRW(box, &boxStride);
  int dx = std::abs(end.x - start.x), dy = std::abs(end.y - start.y);
  int stepX = end.x >= start.x ? 1 : -1, stepY = end.y >= start.y ? 1 : -1;
  bool alongX = dx >= dy;
  int major = alongX ? dx : dy, minor = alongX ? dy : dx;
  // From (0, 0) to (3, 1) the error runs -1, 1, -3, which gives the pixels (0, 0), (1, 0) and (2,
  // 1).
  int error = 2 * minor - major;
  int x = start.x, y = start.y;
  withPixelBytes(pf.bpp, [&](auto bytes) {
    for (int i = 0; i < major; ++i) {
      if (x >= box.x1 && x < box.x2 && y >= box.y1 && y < box.y2) {
        size_t offset = static_cast<size_t>(x - box.x1) +
                        static_cast<size_t>(y - box.y1) * static_cast<size_t>(boxStride);
        writeRawPixel<bytes>(origin + offset * bytes, pixel);
      }
      if (error < 0) {
        (alongX ? x : y) += alongX ? stepX : stepY;
        error += 2 * minor;
      } else {
        x += stepX;
        y += stepY;
        error += 2 * (minor - major);
      }
    }
  });
}

void FullFramePixelBuffer::drawRoundedRect(const Rect& r, int radius, uint32_t pixel) {
  // Held to half of each side so that the corner squares cannot overlap.
  int rad = std::min({radius, r.width() / 2, r.height() / 2});
  // These move the ends of the sides to suit drawLine, which leaves out its end point. With radius
  // 0 each side stops one pixel short, at the corner where the next side starts. From radius 2 on,
  // each side runs right up to the arc, whose last pixel is the one left out.
  int c = rad < 2 ? 1 : 0, e = rad > 1 ? 1 : 0;
  drawLine(Point(r.x1 + rad, r.y1), Point(r.x2 - rad - c, r.y1), pixel);
  drawLine(Point(r.x2 - 1, r.y1 + rad), Point(r.x2 - 1, r.y2 - 1 - rad + e), pixel);
  drawLine(Point(r.x2 - 1 - rad, r.y2 - 1), Point(r.x1 + rad - e, r.y2 - 1), pixel);
  drawLine(Point(r.x1, r.y2 - 1 - rad), Point(r.x1, r.y1 + rad - e), pixel);
  if (rad <= 0)
    return;

  // The arcs are set pixel by pixel, so each point is tested against the buffer before setPixel
  // gets it.
  auto plot = [&](int x, int y) {
    if (rect.encloses(Rect(x, y, x + 1, y + 1)))
      setPixel(Point(x, y), pixel);
  };
  // The corner pixels stay empty and there is no arc. These four points are the ends that the side
  // lines left out.
  if (rad == 1) {
    plot(r.x1, r.y1 + 1);
    plot(r.x2 - 2, r.y1);
    plot(r.x2 - 1, r.y2 - 2);
    plot(r.x1 + 1, r.y2 - 1);
    return;
  }
  // Quarter circles of radius rad - 1 in the rad x rad corner squares, centred on the square's
  // inner corner pixel, so that each arc meets the ends of its two sides.
  int arc = rad - 1;
  int left = r.x1 + arc, right = r.x2 - rad, top = r.y1 + arc, bottom = r.y2 - rad;
  // Midpoint circle over one eighth of the arc; swapping x and y gives the other eighth, and the
  // signs give the four corners. For radius 3, arc is 2 and the offsets are (0, 2) and (1, 2) with
  // their swaps (2, 0) and (2, 1), after which x exceeds y.
  int x = 0, y = arc, decision = 1 - arc;
  while (x <= y) {
    for (auto [u, v] : {std::pair<int, int>(x, y), std::pair<int, int>(y, x)}) {
      plot(left - u, top - v);
      plot(right + u, top - v);
      plot(right + u, bottom + v);
      plot(left - u, bottom + v);
    }
    ++x;
    if (decision < 0) {
      decision += 2 * x + 1;
    } else {
      --y;
      decision += 2 * (x - y) + 1;
    }
  }
}

// Applying the same value to the same rect twice restores the old pixels.
void FullFramePixelBuffer::xorRect(const Rect& r, uint32_t value) {
  forEachRow(*this, r, [&](uint8_t* row, int, const Rect& part, auto bytes) {
    for (uint8_t* p = row; p < row + static_cast<size_t>(part.width()) * bytes; p += bytes)
      writeRawPixel<bytes>(p, readRawPixel<bytes>(p) ^ value);
  });
}

void FullFramePixelBuffer::fillVerticalGradient(const Rect& r, const Colour& top,
                                                const Colour& bottom) {
  Rect part = r.clippedTo(rect);
  // The number of steps between the first and last row, so that these get exactly the two given
  // colours. It is 0 for a single row, where mix returns the top colour instead of dividing.
  int n = r.height() - 1;
  for (int y = part.y1; y < part.y2; ++y) {
    auto mix = [&](int from, int to) {
      // Counted from the top of r rather than of the clipped part, so clipping does not shift the
      // colours. From 0 to 70 with n = 5, row 1 gets (70 + 2) / 5 = 14.
      return n ? from + ((to - from) * (y - r.y1) + n / 2) / n : from;
    };
    RGBA c{mix(top.r, bottom.r), mix(top.g, bottom.g), mix(top.b, bottom.b), 0};
    fillRect(Rect(part.x1, y, part.x2, y + 1), pf.pixelFromRGBA(c, colourMap));
  }
}

void FullFramePixelBuffer::copyRect(const Rect& dest, const Point& delta) {
  // The second clip keeps the source inside the buffer as well: with delta.x = 3, the first three
  // columns have no source and stay as they are.
  Rect part = dest.clippedTo(rect).clippedTo(rect.translated(delta));
  if (part.isEmpty())
    return;
  int rowStride = 0;
  uint8_t* to = getPixelsRW(part, &rowStride);
  const uint8_t* from = getPixelsR(part.translated(-delta), nullptr);
  size_t step = static_cast<size_t>(rowStride) * bytesPerPixel();
  size_t rowBytes = static_cast<size_t>(part.width()) * bytesPerPixel();
  int rows = part.height();
  for (int i = 0; i < rows; ++i) {
    // Bottom to top when moving down, so that no row is read after it was overwritten.
    size_t row = static_cast<size_t>(delta.y > 0 ? rows - 1 - i : i);
    // memmove, because with delta.y = 0 source and destination share a row and may overlap.
    memmove(to + row * step, from + row * step, rowBytes);
  }
}

// Relies on the boxes of a region coming in bands: boxes of one band share y1 and run left to
// right, and the bands run downwards. copyRect copes with overlap inside one box; the order here
// protects the source of boxes still to be copied.
void FullFramePixelBuffer::copyRegion(const Region& region, const Point& delta) {
  int count = region.numRects();
  const RgnRect* boxes = region.boxes();
  std::vector<int> bandStarts;
  for (int i = 0; i < count; ++i)
    if (i == 0 || boxes[i].y1 != boxes[i - 1].y1)
      bandStarts.push_back(i);
  // An end mark, so that band b covers the boxes from bandStarts[b] up to bandStarts[b + 1]. An
  // empty region leaves just this entry and thus no bands.
  bandStarts.push_back(count);
  int bands = static_cast<int>(bandStarts.size()) - 1;
  // Start from the side the pixels move towards. Moving down, a higher box may write over the
  // source of a lower one, so the lower goes first; the same holds for left and right within a
  // band.
  bool bottomUp = delta.y > 0 || (delta.y == 0 && delta.x > 0);
  bool rightToLeft = delta.x > 0 || (delta.x == 0 && delta.y > 0);
  for (int b = 0; b < bands; ++b) {
    int band = bottomUp ? bands - 1 - b : b;
    int first = bandStarts[band], last = bandStarts[band + 1];
    for (int i = 0; i < last - first; ++i)
      copyRect(Rect(boxes[rightToLeft ? last - 1 - i : first + i]), delta);
  }
}

void FullFramePixelBuffer::maskRect(const Rect& r, const void* pixels, int pixelStride,
                                    const uint8_t* mask, int maskStride, int maskBitOffset) {
  if (pixelStride == 0)
    pixelStride = r.width();
  // One bit per column, rounded up to whole bytes: width 9 takes 2.
  if (maskStride == 0)
    maskStride = (r.width() + 7) / 8;
  forEachRow(*this, r, [&](uint8_t* row, int y, const Rect& part, auto bytes) {
    // Skips the rows and columns that clipping removed. If r starts at x = -2 and the buffer at 0,
    // a row begins at its third source pixel.
    const uint8_t* src = static_cast<const uint8_t*>(pixels) +
                         (static_cast<size_t>(y - r.y1) * pixelStride + (part.x1 - r.x1)) * bytes;
    for (int x = part.x1; x < part.x2; ++x, src += bytes)
      if (maskBit(mask, maskStride, maskBitOffset, x - r.x1, y - r.y1))
        memcpy(row + static_cast<size_t>(x - part.x1) * bytes, src, bytes);
  });
}

void FullFramePixelBuffer::maskFill(const Rect& r, uint32_t pixel, const uint8_t* mask,
                                    int maskStride, int maskBitOffset) {
  if (maskStride == 0)
    maskStride = (r.width() + 7) / 8;
  // Mask positions count from the corner of r, so a clipped rect keeps its pattern in place.
  forEachRow(*this, r, [&](uint8_t* row, int y, const Rect& part, auto bytes) {
    for (int x = part.x1; x < part.x2; ++x)
      if (maskBit(mask, maskStride, maskBitOffset, x - r.x1, y - r.y1))
        writeRawPixel<bytes>(row + static_cast<size_t>(x - part.x1) * bytes, pixel);
  });
}

} // namespace rfb
