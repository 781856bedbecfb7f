// Copies of pixel rows between memory blocks of the same pixel format, turned or straight, and
// of regions between buffers in bounded tiles.
#pragma once

namespace rfb {

class FullFramePixelBuffer;
class PixelBuffer;
class Region;
struct Point;

// Copies height rows of width pixels; strides in pixels, 0 meaning the width.
void copyPixelRows(const void* src, void* dst, int width, int height, int bytesPerPixel,
                   int srcStride, int dstStride);

// As copyPixelRows into a destination of width x height pixels, turned by turn quarter turns
// clockwise (0..3). For 1 and 3 the source is height pixels wide and width high (its stride
// defaults to height).
void copyPixelRowsRotated(const void* src, void* dst, int width, int height, int bytesPerPixel,
                          int srcStride, int dstStride, int turn);

// For each box of the region, tile by tile of at most tileWidth x tileHeight, copies the source
// pixels at tile + offset into the tile of the destination. The source must hold them all.
void copyRegionTiles(const PixelBuffer& source, const Point& offset, FullFramePixelBuffer& dest,
                     const Region& region, int tileWidth, int tileHeight);

} // namespace rfb
