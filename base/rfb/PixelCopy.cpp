/*
 * Moves raw pixels between memory blocks without converting them. copyPixelRows is the straight
 * copy; copyPixelRowsRotated hands it the zero turn and otherwise finds the source of each
 * destination pixel by index. copyRegionTiles instead works on buffers, asking the source for one
 * tile at a time and passing it to imageRect of the destination. The first two rest on memcpy, so
 * their source and destination must not overlap.
 */
#include "base/rfb/PixelCopy.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/plat/Assertion.h"
#include "base/rfb/PixelBuffer.h"
#include "base/rfb/Region.h"

namespace rfb {

void copyPixelRows(const void* src, void* dst, int width, int height, int bytesPerPixel,
                   int srcStride, int dstStride) {
  if (width <= 0 || height <= 0 || bytesPerPixel <= 0)
    return;
  size_t rowBytes = static_cast<size_t>(width) * bytesPerPixel;
  size_t srcStep = static_cast<size_t>(srcStride ? srcStride : width) * bytesPerPixel;
  size_t dstStep = static_cast<size_t>(dstStride ? dstStride : width) * bytesPerPixel;
  // Rows without gaps on both sides form one block, so a single memcpy serves.
  if (srcStep == rowBytes && dstStep == rowBytes) {
    memcpy(dst, src, rowBytes * height);
    return;
  }
  auto* s = static_cast<const uint8_t*>(src);
  auto* d = static_cast<uint8_t*>(dst);
  for (int y = 0; y < height; ++y, s += srcStep, d += dstStep)
    memcpy(d, s, rowBytes);
}

void copyPixelRowsRotated(const void* src, void* dst, int width, int height, int bytesPerPixel,
                          int srcStride, int dstStride, int turn) {
  if (turn == 0) {
    copyPixelRows(src, dst, width, height, bytesPerPixel, srcStride, dstStride);
    return;
  }
  if (width <= 0 || height <= 0 || bytesPerPixel <= 0 || turn < 0 || turn > 3)
    return;
  size_t srcStep = static_cast<size_t>(srcStride ? srcStride : turn == 2 ? width : height);
  size_t dstStep = static_cast<size_t>(dstStride ? dstStride : width);
  auto* s = static_cast<const uint8_t*>(src);
  auto* d = static_cast<uint8_t*>(dst);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Source position of destination pixel (x, y). With turn 1, width 2 and height 3, pixel (0,
      // 0) takes column 0 of row 1: the source's bottom left corner comes to the top left.
      int column = turn == 1 ? y : turn == 2 ? width - 1 - x : height - 1 - y;
      int row = turn == 1 ? width - 1 - x : turn == 2 ? height - 1 - y : x;
      memcpy(d + (y * dstStep + x) * bytesPerPixel,
             s + (static_cast<size_t>(row) * srcStep + column) * bytesPerPixel, bytesPerPixel);
    }
  }
}

void copyRegionTiles(const PixelBuffer& source, const Point& offset, FullFramePixelBuffer& dest,
                     const Region& region, int tileWidth, int tileHeight) {
  PLAT_ASSERT(tileWidth > 0 && tileHeight > 0);
  const RgnRect* boxes = region.boxes();
  for (int i = 0; i < region.numRects(); ++i) {
    Rect box(boxes[i]);
    // Counted in long long, since adding a tile size near the top of the int range would overflow
    // an int.
    for (long long y = box.y1; y < box.y2; y += tileHeight) {
      for (long long x = box.x1; x < box.x2; x += tileWidth) {
        Rect tile(static_cast<int>(x), static_cast<int>(y),
                  static_cast<int>(std::min<long long>(x + tileWidth, box.x2)),
                  static_cast<int>(std::min<long long>(y + tileHeight, box.y2)));
        int stride = 0;
        const uint8_t* pixels = source.getPixelsR(tile.translated(offset), &stride);
        dest.imageRect(tile, pixels, stride);
      }
    }
  }
}

} // namespace rfb
