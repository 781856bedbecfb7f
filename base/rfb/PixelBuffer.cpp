/*
 * Finds, copies and stores pixels in memory blocks and manages that memory for the buffers that
 * own it. Reads through getPixelsR end in getPixelsRW, which checks bounds before pixelAddress
 * turns a point into an address; getPixel and setPixel go to pixelAddress directly. In the owning
 * buffer, rect, pf, stride, data and capacity must agree, so format and size changes set rect or
 * pf first and then call fitMemory, which derives the rest.
 */
#include "base/rfb/PixelBuffer.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/plat/Assertion.h"
#include "base/rfb/PixelCopy.h"
#include "base/rfb/Region.h"
#include "base/rfb/rawPixel.h"

namespace rfb {

ImageGetter::~ImageGetter() = default;

PixelBuffer::PixelBuffer(const PixelFormat& pf_, const Rect& rect_, ColourMap* colourMap_)
    : pf(pf_), rect(rect_), colourMap(colourMap_) {}

void PixelBuffer::getImage(void* dest, const Rect& r, int destStride) const {
  int srcStride = 0;
  const uint8_t* src = getPixelsR(r, &srcStride);
  if (src)
    copyPixelRows(src, dest, r.width(), r.height(), bytesPerPixel(), srcStride, destStride);
}

// Does nothing by default: the pixels in memory count as current unless a subclass fetches them.
void PixelBuffer::grabRegion(const Region&) {}

void PixelBuffer::grabAll() {
  grabRegion(Region(rect));
}

const uint8_t* WritablePixelBuffer::getPixelsR(const Rect& r, int* stride) const {
  return const_cast<WritablePixelBuffer*>(this)->getPixelsRW(r, stride);
}

FullFramePixelBuffer::FullFramePixelBuffer(const PixelFormat& pf_, const Rect& rect_,
                                           ColourMap* colourMap_, uint8_t* data_, int stride_)
    : WritablePixelBuffer(pf_, rect_, colourMap_), data(data_),
      stride(stride_ ? stride_ : rect_.width()) {}

// Shares the source's memory and stride, so it is usable only while that memory stays in place.
// With a source of 0,0 to 100,100 and r of 90,90 to 120,120, the window's rect is 0,0 to 10,10. If
// r begins left of the source, the rect begins right of 0.
FullFramePixelBuffer::FullFramePixelBuffer(WritablePixelBuffer& source, const Rect& r)
    : WritablePixelBuffer(source.getPF(), Rect(), source.getColourMap()) {
  Rect part = source.getRect().clippedTo(r);
  rect = part.translated(-r.tl());
  data = source.getPixelsRW(part, &stride);
}

namespace {

// Kept out of the way of every pixel access.
[[noreturn]] __attribute__((cold, noinline)) void outOfBounds(const Rect& rect, const Rect& r) {
  char wanted[Rect::TextSize], have[Rect::TextSize];
  PLAT_ASSERT_MSG(rect.encloses(r), "getPixelsRW out of bounds: %s outside %s", r.print(wanted),
                  rect.print(have));
  // Keeps the noreturn promise even if the assertion returns.
  abort();
}

} // namespace

uint8_t* FullFramePixelBuffer::getPixelsRW(const Rect& r, int* stride_) {
  if (stride_)
    *stride_ = stride;
  if (r.isEmpty())
    return nullptr;
  if (!rect.encloses(r))
    outOfBounds(rect, r);
  return pixelAddress(r.tl());
}

// With rect starting at 10,20 and a stride of 100, point 13,22 is pixel 3 + 2 * 100 = 203, or byte
// 812 at 32 bpp. The operands are widened before multiplying so a large buffer does not overflow
// int.
uint8_t* FullFramePixelBuffer::pixelAddress(const Point& p) const {
  size_t offset = static_cast<size_t>(p.x - rect.x1) +
                  static_cast<size_t>(p.y - rect.y1) * static_cast<size_t>(stride);
  return data + offset * bytesPerPixel();
}

uint32_t FullFramePixelBuffer::getPixel(const Point& p) const {
  uint32_t pixel = 0;
  // bytes carries the pixel size as a compile-time constant, which lets it serve as a template
  // argument.
  withPixelBytes(pf.bpp, [&](auto bytes) { pixel = readRawPixel<bytes>(pixelAddress(p)); });
  return pixel;
}

void FullFramePixelBuffer::setPixel(const Point& p, uint32_t pixel) {
  withPixelBytes(pf.bpp, [&](auto bytes) { writeRawPixel<bytes>(pixelAddress(p), pixel); });
}

void FullFramePixelBuffer::imageRect(const Rect& r, const void* pixels, int srcStride) {
  Rect part = r.clippedTo(rect);
  if (part.isEmpty())
    return;
  // The default is the width of r, not of the clipped part, because the caller's rows are whole.
  // For r from -2,-1 to 8,9 on a buffer at 0,0, copying starts 2 + 1 * 10 = 12 pixels in.
  if (srcStride == 0)
    srcStride = r.width();
  size_t offset = static_cast<size_t>(part.x1 - r.x1) +
                  static_cast<size_t>(part.y1 - r.y1) * static_cast<size_t>(srcStride);
  const uint8_t* src = static_cast<const uint8_t*>(pixels) + offset * bytesPerPixel();
  int dstStride = 0;
  uint8_t* dst = getPixelsRW(part, &dstStride);
  copyPixelRows(src, dst, part.width(), part.height(), bytesPerPixel(), srcStride, dstStride);
}

void ConfigurablePixelBuffer::setColourMap(ColourMap* colourMap_) {
  colourMap = colourMap_;
}

ManagedPixelBuffer::ManagedPixelBuffer(const PixelFormat& pf_, const Rect& rect_,
                                       ColourMap* colourMap_)
    : ConfigurablePixelBuffer(pf_, rect_, colourMap_, nullptr, 0) {
  fitMemory();
}

size_t ManagedPixelBuffer::sizeBytes() const {
  if (rect.isEmpty())
    return 0;
  return static_cast<size_t>(width()) * static_cast<size_t>(height()) * bytesPerPixel();
}

void ManagedPixelBuffer::fitMemory() {
  stride = width();
  size_t needed = sizeBytes();
  if (needed == 0) {
    memory.reset();
    data = nullptr;
    capacity = 0;
    return;
  }
  // A block that is big enough is kept with its full capacity, for instance when going from 32 to
  // 16 bpp.
  if (capacity >= needed)
    return;
  // The rect must survive conversion to RgnRect and back unchanged.
  PLAT_ASSERT(Rect(RgnRect(rect)) == rect);
  memory.reset(new uint8_t[needed]);
  data = memory.get();
  capacity = needed;
}

void ManagedPixelBuffer::setPF(const PixelFormat& pf_) {
  if (pf.equal(pf_))
    return;
  // Must precede fitMemory, which computes the size from pf.
  pf = pf_;
  fitMemory();
  if (data)
    memset(data, 0, capacity);
}

void ManagedPixelBuffer::setSize(int w, int h) {
  if (w == width() && h == height())
    return;
  Rect oldRect = rect;
  // The old block is kept aside for the copy below, and the zero capacity makes fitMemory allocate
  // afresh.
  std::unique_ptr<uint8_t[]> oldMemory = std::move(memory);
  data = nullptr;
  capacity = 0;
  rect.x2 = rect.x1 + w;
  rect.y2 = rect.y1 + h;
  fitMemory();
  if (data)
    memset(data, 0, capacity);
  // Old rows are oldRect's width apart, so stride 0 fits. Going from 100x50 to 80x60 restores the
  // top-left 80x50 and leaves the last ten rows zero.
  if (keepPixelsOnResize && oldMemory)
    imageRect(oldRect, oldMemory.get(), 0);
}

void ManagedPixelBuffer::setData(uint8_t* memory_, size_t capacity_) {
  PLAT_ASSERT(capacity_ >= sizeBytes());
  // Resetting to the block already owned would free it while it is still in use.
  if (memory_ != memory.get())
    memory.reset(memory_);
  data = memory_;
  capacity = capacity_;
  stride = width();
}

void ManagedPixelBuffer::setRectAndData(const Rect& r, uint8_t* memory_, size_t capacity_) {
  // Set before setData, which takes both the size check and the stride from rect.
  rect = r;
  setData(memory_, capacity_);
}

// No pixel moves, because pixelAddress counts from the rect's corner.
void ManagedPixelBuffer::moveTo(const Point& tl) {
  rect = rect.translated(tl - rect.tl());
}

// The emptied rect makes sizeBytes zero, matching the absent memory; setSize or setRectAndData can
// fill the buffer again.
uint8_t* ManagedPixelBuffer::releaseData() {
  data = nullptr;
  capacity = 0;
  stride = 0;
  rect.x2 = rect.x1;
  rect.y2 = rect.y1;
  return memory.release();
}

} // namespace rfb
