// Copies of pixel rows between memory blocks of the same pixel format.
#pragma once

namespace rfb {

// Copies height rows of width pixels; strides in pixels, 0 meaning the width.
void copyPixelRows(const void* src, void* dst, int width, int height, int bytesPerPixel,
                   int srcStride, int dstStride);

} // namespace rfb
