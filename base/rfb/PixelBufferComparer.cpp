#include "base/rfb/PixelBufferComparer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/plat/Assertion.h"
#include "base/plat/ConfigParameter.h"
#include "base/rfb/PixelCopy.h"

namespace rfb {

namespace {

plat::BoolParameter simpleRegions("SimpleRegions",
                                  "Whether to try to simplify update regions containing blocks "
                                  "of solid colour which haven't actually changed",
                                  false, true);

constexpr int BlockSize = 16;
// Copies of whole areas go through tiles of this size.
constexpr int TileWidth = 2048;
constexpr int TileHeight = 16;

// Blocks are at most 64 bytes wide: at that size a word loop beats a library call.
bool sameBytes(const uint8_t* a, const uint8_t* b, size_t len) {
  if (len > 64 || len % 8 != 0)
    return memcmp(a, b, len) == 0;
  uint64_t diff = 0;
  for (size_t i = 0; i < len; i += 8) {
    uint64_t x, y;
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    diff |= x ^ y;
  }
  return diff == 0;
}

// One row of a strip: a block already known to differ is copied; any other block is compared,
// and at its first differing row it is marked and copied from there on. Neighbouring blocks in
// one state take one memcmp or one memcpy, so an unchanged row costs one memcmp of the row and
// a changed one a memcpy of it. nChanged counts the marked blocks.
void scanRow(const uint8_t* src, uint8_t* dst, size_t rowBytes, size_t blockBytes,
             std::vector<uint8_t>& blockChanged, size_t& nChanged) {
  const size_t n = blockChanged.size();
  if (nChanged == n) {
    memcpy(dst, src, rowBytes);
    return;
  }
  auto bytesOf = [&](size_t from, size_t to) { // blocks [from, to)
    const size_t begin = from * blockBytes;
    return std::make_pair(begin, std::min(to * blockBytes, rowBytes) - begin);
  };
  auto differs = [&](size_t k) {
    auto [at, len] = bytesOf(k, k + 1);
    return !sameBytes(dst + at, src + at, len);
  };
  uint8_t* flags = blockChanged.data();
  for (size_t i = 0; i < n;) {
    const uint8_t state = flags[i];
    const void* other = nChanged ? memchr(flags + i + 1, state ^ 1, n - i - 1) : nullptr;
    const size_t j = other ? static_cast<const uint8_t*>(other) - flags : n;
    auto [at, len] = bytesOf(i, j);
    if (state) {
      memcpy(dst + at, src + at, len);
    } else if (memcmp(dst + at, src + at, len) != 0) {
      for (size_t k = i; k < j;) {
        if (!differs(k)) {
          ++k;
          continue;
        }
        const size_t first = k;
        for (; k < j && differs(k); ++k)
          flags[k] = 1;
        nChanged += k - first;
        auto [runAt, runLen] = bytesOf(first, k);
        memcpy(dst + runAt, src + runAt, runLen);
      }
    }
    i = j;
  }
}

// Whether every pixel of the block (width x height, rows stride bytes apart) equals its
// top-left pixel.
bool isSolid(const uint8_t* block, size_t stride, int width, int height, int bytesPerPixel) {
  uint8_t row[BlockSize * 4];
  for (int i = 0; i < width; ++i)
    memcpy(row + i * bytesPerPixel, block, bytesPerPixel);
  const size_t len = static_cast<size_t>(width) * bytesPerPixel;
  for (int y = 0; y < height; ++y)
    if (memcmp(block + y * stride, row, len) != 0)
      return false;
  return true;
}

} // namespace

PixelBufferComparer::PixelBufferComparer() : copy(PixelFormat(), Rect()) {
  copy.keepPixelsOnResize = true;
}

void PixelBufferComparer::setSource(PixelBuffer* source) {
  pb = source;
  if (pb) {
    copy.setColourMap(pb->getColourMap());
  } else {
    copy.setColourMap(nullptr);
    copy.setSize(0, 0);
  }
}

Region PixelBufferComparer::syncGeometry(UpdateInfo* update) {
  PLAT_ASSERT(pb);
  Region result;
  if (!copy.getPF().equal(pb->getPF())) {
    result = Region(pb->getRect());
    copy.setPF(pb->getPF());
    if (update) {
      update->copied.clear();
      update->copyDelta = Point();
      update->changed.clear();
    }
  }
  const Rect& rect = pb->getRect();
  if (copy.getRect() != rect) {
    Region fresh(rect);
    fresh.subtract(Region(copy.getRect()));
    result.unite(fresh);
    moveCopyTo(rect.tl());
    copy.setSize(rect.width(), rect.height());
    if (update)
      clipUpdate(update, Region(rect));
  }
  return result;
}

void PixelBufferComparer::moveCopyTo(const Point& p) {
  const Rect moved = copy.getRect().translated(p - copy.getRect().tl());
  const size_t capacity = copy.getCapacity();
  copy.setRectAndData(moved, copy.releaseData(), capacity);
}

void PixelBufferComparer::copyTiles(const Region& region) {
  copyRegionTiles(*pb, Point(0, 0), copy, region, TileWidth, TileHeight);
}

void PixelBufferComparer::copyFromSource(const Region& region) {
  copyTiles(region);
}

void PixelBufferComparer::compare(UpdateInfo* update) {
  const Region geometry = syncGeometry(update);
  clipUpdate(update, Region(pb->getRect()));
  copy.copyRegion(update->copied, update->copyDelta);

  Region area;
  area.setUnion(update->changed, update->copied);
  update->changed.clear();
  const RgnRect* boxes = area.boxes();
  for (int i = 0; i < area.numRects(); ++i)
    compareRect(Rect(boxes[i]), &update->changed);

  update->copied.subtract(update->changed);
  update->changed.unite(geometry);
  copyTiles(geometry);
}

void PixelBufferComparer::compareRect(const Rect& r, Region* changed) {
  char rText[Rect::TextSize], pbText[Rect::TextSize];
  PLAT_ASSERT_MSG(pb->getRect().encloses(r), "rect %s outside pb %s", r.print(rText),
                  pb->getRect().print(pbText));
  if (r.isEmpty())
    return;

  const int bytesPerPixel = pb->getPF().bpp / 8;
  const size_t blockBytes = static_cast<size_t>(BlockSize) * bytesPerPixel;
  const size_t rowBytes = static_cast<size_t>(r.width()) * bytesPerPixel;
  std::vector<uint8_t> blockChanged((r.width() + BlockSize - 1) / BlockSize);
  // Runs of neighbouring added blocks; the last one ends at the last added block, which the
  // solid-colour test follows within its strip.
  std::vector<Rect> added;

  for (int y = r.y1; y < r.y2; y += BlockSize) {
    const int height = std::min(BlockSize, r.y2 - y);
    const Rect strip(r.x1, y, r.x2, y + height);
    int copyStride = 0, srcStride = 0;
    uint8_t* c = copy.getPixelsRW(strip, &copyStride);
    const uint8_t* s = pb->getPixelsR(strip, &srcStride);
    const size_t copyStep = static_cast<size_t>(copyStride) * bytesPerPixel;
    const size_t srcStep = static_cast<size_t>(srcStride) * bytesPerPixel;

    // Row by row through the strip finds, for every block, the same first differing row as
    // going down each block in turn, while reading memory in order.
    std::fill(blockChanged.begin(), blockChanged.end(), 0);
    size_t nChanged = 0;
    for (int row = 0; row < height; ++row)
      scanRow(s + row * srcStep, c + row * copyStep, rowBytes, blockBytes, blockChanged,
              nChanged);

    for (size_t i = 0; i < blockChanged.size(); ++i) {
      const int x = r.x1 + static_cast<int>(i) * BlockSize;
      const int xEnd = std::min(x + BlockSize, r.x2);
      const bool followsRun = !added.empty() && added.back().y1 == y && added.back().x2 == x;
      if (!blockChanged[i] &&
          !(followsRun && simpleRegions.getValue() &&
            isSolid(c + i * blockBytes, copyStep, xEnd - x, height, bytesPerPixel)))
        continue;
      if (followsRun)
        added.back().x2 = xEnd;
      else
        added.emplace_back(x, y, xEnd, y + height);
    }
  }
  if (!added.empty())
    changed->addRects(static_cast<int>(added.size()), added.data());
}

} // namespace rfb
