/*
 * Keeps pointer images with the hotspot at the coordinate origin, so drawing one at a position is
 * a plain translation of its rect. A masked cursor has one visibility bit per pixel beside the
 * pixels; the other kind carries alpha inside them. convertInto produces the masked form and
 * copyInto the alpha form, both resizing the destination but keeping its pixel format, which the
 * caller therefore sets first. Cropping and outlining build their result aside and then put it in
 * place of the old image. The built-in arrow, dot and empty cursors are masked ones.
 */
#include "base/rfb/Cursor.h"

#include <algorithm>
#include <cstring>

#include "base/rfb/rawPixel.h"

namespace rfb {

namespace {

// The alpha of a raw pixel on the scale 0..255; pixels of colour-mapped formats and of formats
// without alpha are opaque.
int alpha255(const PixelBuffer& pb, uint32_t raw) {
  RGBA c;
  pb.getPF().rgbaFromPixel(raw, &c, nullptr);
  return pb.getPF().trueColour ? c.a : 255;
}

// The raw pixel at p as a number, big-endian 16- and 32-bit pixels swapped.
uint32_t pixelValue(const FullFramePixelBuffer& pb, const Point& p) {
  uint32_t raw = pb.getPixel(p);
  const PixelFormat& pf = pb.getPF();
  return pixelsNeedSwap(pf.bpp, pf.bigEndian) ? swapPixel(raw, pf.bpp) : raw;
}

size_t maskBytesFor(const Rect& r) {
  if (r.isEmpty())
    return 0;
  // Each row is padded to whole bytes: 5 by 5 pixels take 5 bytes, 9 by 5 take 10.
  return static_cast<size_t>((r.width() + 7) / 8) * static_cast<size_t>(r.height());
}

// Moves the hotspot onto the nearest image pixel (the pixels stay in memory), then returns the
// smallest box around the hotspot and every pixel for which opaque(p) holds.
template <class Opaque>
Rect cropBox(ManagedPixelBuffer& buffer, Opaque opaque) {
  const Rect& r = buffer.getRect();
  // -r.x1 is the hotspot's column within the image, limited here to 0..width - 1: for a width of
  // 10, a left edge of 3 becomes 0 and one of -12 becomes -9. The image must not be empty, or the
  // upper limit would be negative; both crop methods return early for that.
  int x1 = -std::min(std::max(-r.x1, 0), r.width() - 1);
  int y1 = -std::min(std::max(-r.y1, 0), r.height() - 1);
  buffer.moveTo(Point(x1, y1));
  // Growing from the origin keeps the hotspot in the box: a lone opaque pixel at (3, 2) gives (0,
  // 0) to (4, 3). With no opaque pixel the box stays empty.
  Rect box;
  for (int y = r.y1; y < r.y2; ++y)
    for (int x = r.x1; x < r.x2; ++x)
      if (opaque(Point(x, y))) {
        box.x1 = std::min(box.x1, x);
        box.y1 = std::min(box.y1, y);
        box.x2 = std::max(box.x2, x + 1);
        box.y2 = std::max(box.y2, y + 1);
      }
  return box;
}

// Replaces the image by its part inside box.
void shrinkTo(ManagedPixelBuffer& buffer, const Rect& box) {
  size_t bytes = box.isEmpty() ? 0
                               : static_cast<size_t>(box.width()) * box.height() *
                                     static_cast<size_t>(buffer.bytesPerPixel());
  std::unique_ptr<uint8_t[]> memory(bytes ? new uint8_t[bytes] : nullptr);
  if (bytes) {
    // A window onto the new memory takes the old pixels of the box.
    FullFramePixelBuffer window(buffer.getPF(), box, nullptr, memory.get(), 0);
    int stride = 0;
    const uint8_t* src = buffer.getPixelsR(box, &stride);
    window.imageRect(box, src, stride);
  }
  // The pixels have been copied by now, so the buffer can give up its old memory, which old frees
  // on return, and take over the new one.
  std::unique_ptr<uint8_t[]> old(buffer.releaseData());
  buffer.setRectAndData(box, memory.release(), bytes);
}

} // namespace

Cursor::Cursor() : buffer(PixelFormat(), Rect()) {}

Cursor::~Cursor() = default;

// ---- CursorWithMask ----

CursorWithMask::CursorWithMask() = default;

size_t CursorWithMask::maskBytes() const {
  return maskBytesFor(getRect());
}

// p is in the rect's coordinates and must lie inside it, as nothing checks this. The leftmost
// pixel is the top bit of its byte: in a rect from (-2, -2) to (3, 3), point (0, 1) is bit 0x20 of
// byte 3.
bool CursorWithMask::maskBit(const Point& p) const {
  const Rect& r = getRect();
  size_t stride = static_cast<size_t>((r.width() + 7) / 8);
  int x = p.x - r.x1;
  return mask[static_cast<size_t>(p.y - r.y1) * stride + x / 8] & (0x80 >> (x % 8));
}

void CursorWithMask::setMaskBit(const Point& p) {
  const Rect& r = getRect();
  size_t stride = static_cast<size_t>((r.width() + 7) / 8);
  int x = p.x - r.x1;
  mask[static_cast<size_t>(p.y - r.y1) * stride + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
}

// The mask memory only grows and is not cleared, whether new or reused, so callers must fill the
// mask after this call.
void CursorWithMask::setRect(const Rect& r) {
  buffer.moveTo(r.tl());
  buffer.setSize(r.width(), r.height());
  size_t needed = maskBytesFor(r);
  if (maskCapacity >= needed)
    return;
  mask.reset(new uint8_t[needed]);
  maskCapacity = needed;
}

void CursorWithMask::renderOnto(FullFramePixelBuffer& target, const Point& pos) const {
  if (target.getPF().equal(buffer.getPF())) {
    int stride = 0;
    const uint8_t* pixels = buffer.getPixelsR(getRect(), &stride);
    if (pixels)
      target.maskRect(getRect().translated(pos), pixels, stride, mask.get(), 0, 0);
    return;
  }
  // In another format the cursor is first converted to the target's. The copy then passes the
  // format test above, so the call goes one level deep at most.
  CursorWithMask converted;
  converted.buffer.setPF(target.getPF());
  converted.buffer.setColourMap(target.getColourMap());
  convertInto(converted);
  converted.renderOnto(target, pos);
}

// The caller owns the returned cursor.
Cursor* CursorWithMask::clone() const {
  auto* c = new CursorWithMask;
  c->buffer.setPF(buffer.getPF());
  c->buffer.setColourMap(buffer.getColourMap());
  c->setRect(getRect());
  if (size_t bytes = pixelBytes())
    memcpy(c->buffer.getPixelsRW(getRect(), nullptr), buffer.getPixelsR(getRect(), nullptr), bytes);
  if (size_t bytes = maskBytes())
    memcpy(c->mask.get(), mask.get(), bytes);
  return c;
}

// Pixels hidden by the mask may differ without making the cursors unequal. The masks are compared
// first, so this cursor's bits can then stand for both.
bool CursorWithMask::equals(const Cursor& other) const {
  const auto* o = dynamic_cast<const CursorWithMask*>(&other);
  if (!o || o->getRect() != getRect())
    return false;
  size_t bytes = maskBytes();
  if (bytes && memcmp(mask.get(), o->mask.get(), bytes) != 0)
    return false;
  const Rect& r = getRect();
  for (int y = r.y1; y < r.y2; ++y)
    for (int x = r.x1; x < r.x2; ++x)
      if (maskBit(Point(x, y)) && buffer.getPixel(Point(x, y)) != o->buffer.getPixel(Point(x, y)))
        return false;
  return true;
}

// Reduces the visible pixels to one bit each: the first colour met becomes colour0 with bit 0, the
// second becomes colour1 with bit 1, and a third makes the result null. Visible pixels 5, 5, 9, 5
// in a row give 0x20. Hidden pixels keep bit 0, so the mask is needed to tell them from colour0.
std::unique_ptr<uint8_t[]> CursorWithMask::makeBitmap(Colour& colour0, Colour& colour1) const {
  size_t bytes = maskBytes();
  // At least one byte is allocated, so that an empty cursor is not mistaken for the null of too
  // many colours.
  std::unique_ptr<uint8_t[]> bitmap(new uint8_t[bytes ? bytes : 1]());
  bool haveA = false, haveB = false;
  uint32_t a = 0, b = 0;
  const Rect& r = getRect();
  size_t stride = static_cast<size_t>((r.width() + 7) / 8);
  for (int y = r.y1; y < r.y2; ++y) {
    for (int x = r.x1; x < r.x2; ++x) {
      if (!maskBit(Point(x, y)))
        continue;
      uint32_t v = pixelValue(buffer, Point(x, y));
      if (!haveA) {
        haveA = true;
        a = v;
      }
      if (v == a)
        continue;
      if (!haveB) {
        haveB = true;
        b = v;
      }
      if (v != b)
        return nullptr;
      int bit = x - r.x1;
      bitmap[static_cast<size_t>(y - r.y1) * stride + bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    }
  }
  const PixelFormat& pf = buffer.getPF();
  ColourMap* cm = buffer.getColourMap();
  auto toColour = [&](uint32_t value, Colour& out) {
    if (!pf.trueColour) {
      // An index outside the map, or a missing map, leaves the caller's colour as it was.
      if (cm && value < static_cast<uint32_t>(cm->numColours()))
        cm->lookup(static_cast<int>(value), &out);
      return;
    }
    // rgbaFromPixel takes the raw form.
    RGBA c;
    pf.rgbaFromPixel(pixelsNeedSwap(pf.bpp, pf.bigEndian) ? swapPixel(value, pf.bpp) : value, &c,
                     nullptr);
    out = Colour{c.r, c.g, c.b};
  };
  toColour(a, colour0);
  toColour(b, colour1);
  return bitmap;
}

void CursorWithMask::crop() {
  if (getRect().isEmpty())
    return;
  Rect box = cropBox(buffer, [this](const Point& p) { return maskBit(p); });
  if (box == getRect())
    return;
  std::unique_ptr<uint8_t[]> oldMask = std::move(mask);
  // Taken after cropBox has moved the image and before shrinkTo replaces the rect: it shares box's
  // coordinates but has the old width, and finding a bit in oldMask needs both.
  Rect oldRect = getRect();
  size_t oldStride = static_cast<size_t>((oldRect.width() + 7) / 8);
  shrinkTo(buffer, box);
  maskCapacity = maskBytesFor(box);
  // Zeroed, because the loop below only sets bits.
  mask.reset(maskCapacity ? new uint8_t[maskCapacity]() : nullptr);
  for (int y = box.y1; y < box.y2; ++y)
    for (int x = box.x1; x < box.x2; ++x) {
      int ox = x - oldRect.x1;
      if (oldMask[static_cast<size_t>(y - oldRect.y1) * oldStride + ox / 8] & (0x80 >> (ox % 8)))
        setMaskBit(Point(x, y));
    }
}

void CursorWithMask::convertInto(CursorWithMask& dest) const {
  dest.setRect(getRect());
  buffer.renderOnto(getRect().tl(), dest.buffer, dest.getRect(), rgbaCopy);
  if (size_t bytes = maskBytes())
    memcpy(dest.mask.get(), mask.get(), bytes);
}

void CursorWithMask::copyInto(CursorWithAlpha& target) const {
  const Rect& r = getRect();
  // Conversion fills the whole rect, so it goes to a side buffer. maskRect then lays just the
  // visible pixels over the zeroed target, and hidden ones stay zero, alpha included.
  ManagedPixelBuffer converted(target.buffer.getPF(), r);
  buffer.renderOnto(r.tl(), converted, r, rgbaCopy);
  target.buffer.moveTo(r.tl());
  target.buffer.setSize(r.width(), r.height());
  if (size_t bytes = target.buffer.sizeBytes())
    memset(target.buffer.getPixelsRW(r, nullptr), 0, bytes);
  int stride = 0;
  if (const uint8_t* pixels = converted.getPixelsR(r, &stride))
    target.buffer.maskRect(r, pixels, stride, mask.get(), 0, 0);
}

// Makes the four direct neighbours of each visible pixel visible in the given raw pixel; a lone
// pixel in the middle of a 3 by 3 rect becomes a plus of five. The rect does not grow, so an
// outline is cut at its edges.
void CursorWithMask::addOutline(uint32_t pixel) {
  const Rect& r = getRect();
  if (r.isEmpty())
    return;
  CursorWithMask outlined;
  outlined.buffer.setPF(buffer.getPF());
  outlined.buffer.setColourMap(buffer.getColourMap());
  outlined.setRect(r);
  // Filling first and drawing the cursor over it leaves the outline pixel wherever the old mask
  // hides something.
  outlined.buffer.fillRect(r, pixel);
  renderOnto(outlined.buffer, Point(0, 0));
  memset(outlined.mask.get(), 0, maskBytes());
  for (int y = r.y1; y < r.y2; ++y)
    for (int x = r.x1; x < r.x2; ++x) {
      // Tests the old mask, not the one being built; otherwise the outline would spread further
      // with each pixel visited.
      bool set = maskBit(Point(x, y)) || (x > r.x1 && maskBit(Point(x - 1, y))) ||
                 (x + 1 < r.x2 && maskBit(Point(x + 1, y))) ||
                 (y > r.y1 && maskBit(Point(x, y - 1))) || (y + 1 < r.y2 && maskBit(Point(x, y + 1)));
      if (set)
        outlined.setMaskBit(Point(x, y));
    }
  memcpy(buffer.getPixelsRW(r, nullptr), outlined.buffer.getPixelsR(r, nullptr), pixelBytes());
  memcpy(mask.get(), outlined.mask.get(), maskBytes());
}

// ---- CursorWithAlpha ----

CursorWithAlpha::CursorWithAlpha(const PixelFormat& pf, const Rect& rect) {
  PixelFormat format = pf;
  // The buffer is little-endian even when the format passed in is not.
  format.makeLittleEndian();
  buffer.setPF(format);
  buffer.moveTo(rect.tl());
  buffer.setSize(rect.width(), rect.height());
}

void CursorWithAlpha::renderOnto(FullFramePixelBuffer& target, const Point& pos) const {
  buffer.renderOnto(getRect().tl(), target, getRect().translated(pos), rgbaOver);
}

Cursor* CursorWithAlpha::clone() const {
  auto* c = new CursorWithAlpha(buffer.getPF(), getRect());
  if (size_t bytes = pixelBytes())
    memcpy(c->buffer.getPixelsRW(getRect(), nullptr), buffer.getPixelsR(getRect(), nullptr), bytes);
  return c;
}

bool CursorWithAlpha::equals(const Cursor& other) const {
  const auto* o = dynamic_cast<const CursorWithAlpha*>(&other);
  // Unlike masked cursors, these compare the format and every byte, fully transparent pixels
  // included.
  if (!o || !o->buffer.getPF().equal(buffer.getPF()) || o->getRect() != getRect())
    return false;
  size_t bytes = pixelBytes();
  return !bytes ||
         memcmp(buffer.getPixelsR(getRect(), nullptr), o->buffer.getPixelsR(getRect(), nullptr), bytes) == 0;
}

std::unique_ptr<uint8_t[]> CursorWithAlpha::makeBitmap(Colour&, Colour&) const {
  // The same answer as a masked cursor gives for more than two colours.
  return nullptr;
}

void CursorWithAlpha::crop() {
  if (getRect().isEmpty())
    return;
  // The faintest alpha keeps a pixel in the box, whereas convertInto shows only those above
  // alphaThreshold.
  Rect box = cropBox(buffer, [this](const Point& p) { return alpha255(buffer, buffer.getPixel(p)) != 0; });
  if (box != getRect())
    shrinkTo(buffer, box);
}

void CursorWithAlpha::convertInto(CursorWithMask& dest) const {
  const Rect& r = getRect();
  dest.setRect(r);
  buffer.renderOnto(r.tl(), dest.buffer, dest.getRect(), rgbaUnpremultiply);
  if (size_t bytes = dest.maskBytes())
    memset(dest.mask.get(), 0, bytes);
  for (int y = r.y1; y < r.y2; ++y)
    for (int x = r.x1; x < r.x2; ++x)
      if (alpha255(buffer, buffer.getPixel(Point(x, y))) > alphaThreshold)
        dest.setMaskBit(Point(x, y));
}

void CursorWithAlpha::copyInto(CursorWithAlpha& target) const {
  const Rect& r = getRect();
  target.buffer.moveTo(r.tl());
  target.buffer.setSize(r.width(), r.height());
  buffer.renderOnto(r.tl(), target.buffer, target.getRect(), rgbaCopy);
}

// ---- ArrowCursor ----

ArrowCursor::ArrowCursor(int size, const PixelFormat& pf, ColourMap* cm) {
  buffer.setPF(pf);
  buffer.setColourMap(cm);
  Rect r(0, 0, size, 2 * size - 3);
  setRect(r);
  memset(mask.get(), 0, maskBytes());
  memset(buffer.getPixelsRW(r, nullptr), 0, pixelBytes());

  if (pf.trueColour) {
    // Sets each channel to its maximum; 5, 6 and 5 bits give 0xffff.
    whitePixel = static_cast<uint32_t>(pf.redMax) << pf.redShift |
                 static_cast<uint32_t>(pf.greenMax) << pf.greenShift |
                 static_cast<uint32_t>(pf.blueMax) << pf.blueShift;
  } else if (cm) {
    blackPixel = static_cast<uint32_t>(cm->findNearest(Colour{0, 0, 0}));
    whitePixel = static_cast<uint32_t>(cm->findNearest(Colour{255, 255, 255}));
  }
  // The values so far are plain numbers, but setPixel stores the raw form.
  if (pixelsNeedSwap(pf.bpp, pf.bigEndian)) {
    blackPixel = swapPixel(blackPixel, pf.bpp);
    whitePixel = swapPixel(whitePixel, pf.bpp);
  }

  // For size 10 these are half 5, n 4 and o 3. Rows 0 to 9 widen by a pixel each, and row 9 is
  // then redrawn black from column 6 to 9 as the head's lower right edge.
  int half = size / 2;
  int n = half - 1;
  int o = n / 2 + 1;
  for (int i = 0; i < size; ++i)
    drawSpan(i, 0, i, false);
  drawSpan(size - 1, size - n, size - 1, true);
  // Runs upwards: for size 10, from row 13 with column 0 alone to row 10 with columns 0 to 3, the
  // lower left of the head.
  for (int i = 0; i < n; ++i)
    drawSpan(size + n - 1 - i, 0, i, false);
  // The tail moves right one column every two rows: for size 10, columns 3 to 6 in rows 10 and 11,
  // and 5 to 8 in rows 14 and 15.
  for (int i = 0; i <= size - 5; ++i) {
    int x0 = i / 2 + size - n - o;
    // In larger arrows the tail's left edge would fall inside the head's row, so one span from
    // column 0 covers both. Size 18 does this in its first tail row, where 5 < 6.
    if (x0 < half - 3 - i)
      x0 = 0;
    drawSpan(size + i, x0, i / 2 + size - n, false);
  }
  // Closes the tail in the last row of the rect, row 16 for size 10.
  drawSpan(2 * size - 4, size - o - 1, size - 3, true);
}

// Both ends are drawn even when x1 < x0 (the tail's end in the smallest arrows).
void ArrowCursor::drawSpan(int row, int x0, int x1, bool allBlack) {
  auto draw = [&](int x, uint32_t pixel) {
    buffer.setPixel(Point(x, row), pixel);
    setMaskBit(Point(x, row));
  };
  draw(x0, blackPixel);
  for (int x = x0 + 1; x < x1; ++x)
    draw(x, allBlack ? blackPixel : whitePixel);
  draw(x1, blackPixel);
}

// ---- built-in cursors ----

CursorWithMask& dotCursor() {
  // Built on the first call and shared by all later ones, so a change made through the reference
  // lasts.
  static CursorWithMask* dot = [] {
    static CursorWithMask c;
    c.buffer.setPF(PixelFormat::rgb111());
    c.setRect(Rect(-2, -2, 3, 3));
    for (int y = -2; y <= 2; ++y)
      for (int x = -2; x <= 2; ++x)
        c.buffer.setPixel(Point(x, y), (x == -2 || x == 2 || y == -2 || y == 2) ? 7 : 0);
    // The five high bits of each one-byte row make all 25 pixels visible: a frame of 7 around 3 by
    // 3 pixels of 0.
    memset(c.mask.get(), 0xf8, c.maskBytes());
    return &c;
  }();
  return *dot;
}

CursorWithMask& emptyCursor() {
  static CursorWithMask* empty = [] {
    static CursorWithMask c;
    c.buffer.setPF(PixelFormat::rgb111());
    c.setRect(Rect(0, 0, 1, 1));
    return &c;
  }();
  // Reset on every call, so that whatever an earlier caller drew into the shared pixel or its mask
  // is hidden again.
  empty->buffer.setPixel(Point(0, 0), 0);
  empty->mask[0] = 0;
  return *empty;
}

} // namespace rfb
