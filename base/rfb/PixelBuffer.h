// Pixel buffers: rectangles of pixels in one pixel format, from read-only sources up to buffers
// that own and resize their memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/plat/NonCopyable.h"
#include "base/rfb/ColourMap.h"
#include "base/rfb/PixelFormat.h"
#include "base/rfb/RGBA.h"
#include "base/rfb/Rect.h"

namespace plat {
class SharedMem;
}

namespace rfb {

class FullFramePixelBuffer;
class Region;

class ImageGetter {
public:
  virtual ~ImageGetter();
  // Copies the rect's pixels into dest; destStride in pixels, 0 meaning the rect's width.
  virtual void getImage(void* dest, const Rect& r, int destStride = 0) const = 0;
};

// The rect is the buffer's area in framebuffer coordinates; it need not start at 0, 0. Strides
// count pixels. The colour map is not owned.
class PixelBuffer : public ImageGetter, plat::NonCopyable {
public:
  PixelBuffer(const PixelFormat& pf, const Rect& rect, ColourMap* colourMap);

  // The rect must lie within the buffer.
  void getImage(void* dest, const Rect& r, int destStride = 0) const override;
  virtual ColourMap* getColourMap() const { return colourMap; }
  // The pixel at r's top-left corner; null for an empty r. A non-empty r outside the buffer is
  // a broken invariant.
  virtual const uint8_t* getPixelsR(const Rect& r, int* stride) const = 0;
  // Makes the pixels of the region current.
  virtual void grabRegion(const Region& region);
  // The shared memory that holds the pixels, if any.
  virtual plat::SharedMem* getSharedMem() { return nullptr; }
  void grabAll();

  // Fills destRect of dest from this buffer's pixels starting at srcPos, each combined with the
  // destination pixel by op; only the part that has pixels on both sides is touched.
  void renderOnto(const Point& srcPos, FullFramePixelBuffer& dest, const Rect& destRect,
                  RGBAOp op = rgbaCopy) const;

  const PixelFormat& getPF() const { return pf; }
  const Rect& getRect() const { return rect; }
  int width() const { return rect.width(); }
  int height() const { return rect.height(); }
  int bytesPerPixel() const { return pf.bpp / 8; }

protected:
  PixelFormat pf;
  Rect rect;
  ColourMap* colourMap = nullptr;
};

class WritablePixelBuffer : public PixelBuffer {
public:
  using PixelBuffer::PixelBuffer;

  const uint8_t* getPixelsR(const Rect& r, int* stride) const override;
  virtual uint8_t* getPixelsRW(const Rect& r, int* stride) = 0;
};

// Pixels in one block of memory that the buffer does not own.
class FullFramePixelBuffer : public WritablePixelBuffer {
public:
  // A stride of 0 means the rect's width.
  FullFramePixelBuffer(const PixelFormat& pf, const Rect& rect, ColourMap* colourMap,
                       uint8_t* data, int stride);
  // A window onto the part of source that lies in r, with coordinates relative to r's top-left.
  FullFramePixelBuffer(WritablePixelBuffer& source, const Rect& r);

  // Stores the stride first (when asked), then returns null for an empty r.
  uint8_t* getPixelsRW(const Rect& r, int* stride) override;

  // One pixel as it lies in memory (no byte swapping), without a bounds check.
  uint32_t getPixel(const Point& p) const;
  void setPixel(const Point& p, uint32_t pixel);

  // Copies the caller's pixels of r (in this format, with their own stride) into the part of r
  // inside the buffer.
  void imageRect(const Rect& r, const void* pixels, int srcStride = 0);

  // Drawing with raw pixel values; every rect is clipped to the buffer first.
  void fillRect(const Rect& r, uint32_t pixel);
  void drawRectOutline(const Rect& r, uint32_t pixel, int thickness);
  // One pixel wide, from start towards end, leaving end itself out.
  void drawLine(const Point& start, const Point& end, uint32_t pixel);
  void drawRoundedRect(const Rect& r, int radius, uint32_t pixel);
  // Every pixel of r XORed with value.
  void xorRect(const Rect& r, uint32_t value);
  // Each row in one colour interpolated from top to bottom, without alpha bits.
  void fillVerticalGradient(const Rect& r, const Colour& top, const Colour& bottom);

  // Moves the pixels at dest - delta to dest; the parts outside the buffer are left out.
  void copyRect(const Rect& dest, const Point& delta);
  // copyRect for every box, in an order that reads no pixel after writing it.
  void copyRegion(const Region& region, const Point& delta);

  // Bitmasks have a bit per pixel, rows of whole bytes (maskStride 0: (width + 7) / 8), the most
  // significant bit leftmost; the pixel at column x of row y of r has bit maskBitOffset + x of
  // mask row y. Selected pixels are copied from the caller's pixels of r, or set to one value.
  void maskRect(const Rect& r, const void* pixels, int stride, const uint8_t* mask,
                int maskStride, int maskBitOffset);
  void maskFill(const Rect& r, uint32_t pixel, const uint8_t* mask, int maskStride,
                int maskBitOffset);
  // Paints a premultiplied colour through a mask of one coverage byte (0..255) per pixel;
  // maskStride 0 means r's width.
  void maskBlendFill(const Rect& r, const RGBA& colour, const uint8_t* mask, int maskStride);

  int getStride() const { return stride; }

protected:
  uint8_t* pixelAddress(const Point& p) const;

  uint8_t* data = nullptr;
  int stride = 0;
};

class ConfigurablePixelBuffer : public FullFramePixelBuffer {
public:
  using FullFramePixelBuffer::FullFramePixelBuffer;

  virtual void setPF(const PixelFormat& pf) = 0;
  virtual void setSize(int width, int height) = 0;
  virtual void setColourMap(ColourMap* colourMap);
};

// Owns memory of capacity bytes, at least sizeBytes(); its stride is always its width. Fresh
// pixels are not cleared; the memory never shrinks except through setSize.
class ManagedPixelBuffer : public ConfigurablePixelBuffer {
public:
  ManagedPixelBuffer(const PixelFormat& pf, const Rect& rect, ColourMap* colourMap = nullptr);

  // Nothing for an equal format; otherwise the memory is fitted and cleared.
  void setPF(const PixelFormat& pf) override;
  // New memory of exactly the new size, cleared; with keepPixelsOnResize the old pixels that lie
  // in the new rect are drawn back.
  void setSize(int width, int height) override;
  // Takes memory allocated with new uint8_t[] that holds capacity bytes.
  void setData(uint8_t* memory, size_t capacity_);
  void setRectAndData(const Rect& r, uint8_t* memory, size_t capacity_);
  // Moves the rect's top-left corner to tl; size and pixels stay.
  void moveTo(const Point& tl);
  // Hands the memory (new[]) to the caller; the rect collapses onto its top-left corner.
  uint8_t* releaseData();

  size_t sizeBytes() const;
  size_t getCapacity() const { return capacity; }

  bool keepPixelsOnResize = false;

private:
  void fitMemory();

  std::unique_ptr<uint8_t[]> memory;
  size_t capacity = 0;
};

} // namespace rfb
