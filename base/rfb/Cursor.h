// Cursor images with a hotspot: opaque pixels with a 1-bit mask, or pixels with an alpha channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/plat/NonCopyable.h"
#include "base/rfb/PixelBuffer.h"

namespace rfb {

class CursorWithMask;
class CursorWithAlpha;

// The image lies in buffer, whose rect is relative to the hotspot: the hotspot is the point
// (0, 0), so an image of w x h pixels with the hotspot at column hx, row hy has the rect
// {-hx, -hy, w - hx, h - hy}. A fresh cursor has the default pixel format, an empty rect at
// (0, 0) and no colour map.
//
// Masks have one bit per pixel in rows of (width + 7) / 8 bytes, the leftmost pixel of a byte in
// its most significant bit; a set bit is an opaque pixel.
class Cursor : plat::NonCopyable {
public:
  Cursor();
  virtual ~Cursor();

  // Draws the cursor into target with its hotspot at pos.
  virtual void renderOnto(FullFramePixelBuffer& target, const Point& pos) const = 0;
  // A new cursor of the same kind (a mask cursor for an arrow).
  virtual Cursor* clone() const = 0;
  virtual bool equals(const Cursor& other) const = 0;
  // The two-colour form in mask layout, a set bit meaning colour1; null when the opaque pixels
  // have more than two values, or for an alpha cursor.
  virtual std::unique_ptr<uint8_t[]> makeBitmap(Colour& colour0, Colour& colour1) const = 0;
  // Moves the hotspot onto the nearest image pixel, then shrinks the image to the opaque pixels
  // and the hotspot.
  virtual void crop() = 0;
  // Makes dest a copy of this cursor in dest's pixel format and colour map.
  virtual void convertInto(CursorWithMask& dest) const = 0;
  // Makes target a copy of this cursor in target's pixel format.
  virtual void copyInto(CursorWithAlpha& target) const = 0;

  const Rect& getRect() const { return buffer.getRect(); }

  ManagedPixelBuffer buffer;

protected:
  // Width * height * bytes per pixel.
  size_t pixelBytes() const { return buffer.sizeBytes(); }
};

class CursorWithMask : public Cursor {
public:
  CursorWithMask();

  // Moves the image to r's corner and sizes it to r (clearing the pixels when the size changes);
  // the mask is sized to fit, its contents undefined.
  void setRect(const Rect& r);

  void renderOnto(FullFramePixelBuffer& target, const Point& pos) const override;
  Cursor* clone() const override;
  bool equals(const Cursor& other) const override;
  std::unique_ptr<uint8_t[]> makeBitmap(Colour& colour0, Colour& colour1) const override;
  void crop() override;
  void convertInto(CursorWithMask& dest) const override;
  void copyInto(CursorWithAlpha& target) const override;

  // Surrounds the opaque pixels with a one-pixel border of pixel, clipped to the rect.
  void addOutline(uint32_t pixel);

  size_t maskBytes() const;
  bool maskBit(const Point& p) const;
  void setMaskBit(const Point& p);

  // Null when the rect is empty.
  std::unique_ptr<uint8_t[]> mask;

private:
  // The number of bytes the current mask was made for.
  size_t maskCapacity = 0;
};

class CursorWithAlpha : public Cursor {
public:
  // The format is made little-endian where it can be; the pixels start zeroed.
  CursorWithAlpha(const PixelFormat& pf, const Rect& rect);

  void renderOnto(FullFramePixelBuffer& target, const Point& pos) const override;
  Cursor* clone() const override;
  bool equals(const Cursor& other) const override;
  std::unique_ptr<uint8_t[]> makeBitmap(Colour& colour0, Colour& colour1) const override;
  void crop() override;
  void convertInto(CursorWithMask& dest) const override;
  void copyInto(CursorWithAlpha& target) const override;

  // A pixel whose alpha (on the scale 0..255) is above this counts as opaque in a mask.
  int alphaThreshold = 128;
};

// The default arrow, black with a white inside, its hotspot at the tip (the top-left pixel):
// size x (2 * size - 3) pixels. size must be at least 4.
class ArrowCursor : public CursorWithMask {
public:
  ArrowCursor(int size, const PixelFormat& pf, ColourMap* cm);

  // Raw pixel values in the cursor's format.
  uint32_t blackPixel = 0;
  uint32_t whitePixel = 0;

private:
  void drawSpan(int row, int x0, int x1, bool allBlack);
};

// Process-wide built-in cursors: a 5 x 5 white ring around a black centre with the hotspot in
// the middle, and one invisible pixel.
CursorWithMask& dotCursor();
CursorWithMask& emptyCursor();

} // namespace rfb
