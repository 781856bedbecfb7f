#include "base/rfb/PixelCopy.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace rfb {

void copyPixelRows(const void* src, void* dst, int width, int height, int bytesPerPixel,
                   int srcStride, int dstStride) {
  if (width <= 0 || height <= 0 || bytesPerPixel <= 0)
    return;
  size_t rowBytes = static_cast<size_t>(width) * bytesPerPixel;
  size_t srcStep = static_cast<size_t>(srcStride ? srcStride : width) * bytesPerPixel;
  size_t dstStep = static_cast<size_t>(dstStride ? dstStride : width) * bytesPerPixel;
  if (srcStep == rowBytes && dstStep == rowBytes) {
    memcpy(dst, src, rowBytes * height);
    return;
  }
  auto* s = static_cast<const uint8_t*>(src);
  auto* d = static_cast<uint8_t*>(dst);
  for (int y = 0; y < height; ++y, s += srcStep, d += dstStep)
    memcpy(d, s, rowBytes);
}

} // namespace rfb
