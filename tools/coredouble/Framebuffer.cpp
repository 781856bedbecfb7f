/*
 * Parses box lists and keeps a mapped view of the agent's framebuffer, whose pixels it turns into
 * RGB values or a PNG. setPixelBuffer comes first: it maps or keeps the segment and stores the
 * format, rectangle and stride on which rgbAt bases its address. writePng calls rgbAt for each
 * position of the rectangle. Failures are reported as std::runtime_error.
 */
#include "tools/coredouble/Framebuffer.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <stdexcept>

#include "base/rdr/MemInStream.h"
#include "base/rfb/RGBA.h"
#include "base/rfb/rawPixel.h"

namespace coredouble {

std::vector<rfb::Rect> parseBoxes(const std::string& text) {
  std::vector<rfb::Rect> boxes;
  size_t pos = 0;
  while (pos < text.size()) {
    rfb::Rect r;
    int used = 0;
    // %n stores how many characters were consumed, which moves pos to the next box, and is not
    // counted in the result of 4.
    if (sscanf(text.c_str() + pos, "%d,%d to %d,%d%n", &r.x1, &r.y1, &r.x2, &r.y2, &used) != 4)
      throw std::runtime_error("not a list of boxes: " + text);
    boxes.push_back(r);
    pos += static_cast<size_t>(used);
    if (text.compare(pos, 2, "; ") == 0)
      pos += 2;
  }
  return boxes;
}

void Framebuffer::setPixelBuffer(const Message& msg) {
  rdr::MemInStream in(msg.body.data(), static_cast<int>(msg.body.size()));
  rfb::PixelFormat pf;
  pf.read(in);
  rfb::Rect r;
  r.x1 = in.readS32();
  r.y1 = in.readS32();
  r.x2 = in.readS32();
  r.y2 = in.readS32();
  int newStride = static_cast<int>(in.readU32());
  if (in.readU8()) {
    // The old mapping is dropped before the new descriptor is read, so a failed read leaves
    // nothing mapped.
    shm.reset();
    shm = plat::SharedMem::readDescriptor(in);
  }
  if (!shm)
    throw std::runtime_error("setPixelBuffer names no segment and none is mapped");
  // Stride counts pixels, not bytes: a stride of 4 with 2 rows at 32 bits needs 4 * 2 * 4 = 32
  // bytes. A negative height counts as 0, since it would turn into a huge size_t.
  size_t needed = static_cast<size_t>(newStride) * std::max(r.height(), 0) * (pf.bpp / 8);
  if (!pf.isValid() || newStride < r.width() || static_cast<size_t>(shm->size) < needed)
    throw std::runtime_error("setPixelBuffer does not fit its segment");
  format = pf;
  rect = r;
  stride = newStride;
}

// Needs a mapped segment and a position inside rect; neither is checked here. With rect starting
// at (10, 20), stride 4 and 32 bits, (12, 21) lies (1 * 4 + 2) * 4 = 24 bytes into the segment.
uint32_t Framebuffer::rgbAt(int x, int y) const {
  const uint8_t* p = static_cast<const uint8_t*>(shm->data) +
                     (static_cast<size_t>(y - rect.y1) * stride + (x - rect.x1)) * (format.bpp / 8);
  uint32_t raw = 0;
  rfb::withPixelBytes(format.bpp, [&](auto bytes) { raw = rfb::readRawPixel<bytes>(p); });
  rfb::RGBA c;
  // A colour-mapped buffer is shown with its indices as grey levels.
  if (!format.trueColour)
    return raw * 0x010101u;
  format.rgbaFromPixel(raw, &c, nullptr);
  return static_cast<uint32_t>(c.r) << 16 | static_cast<uint32_t>(c.g) << 8 | static_cast<uint32_t>(c.b);
}

void Framebuffer::writePng(const std::string& path) const {
  if (!shm || rect.isEmpty())
    throw std::runtime_error("no framebuffer to write");
  FILE* f = fopen(path.c_str(), "wb");
  if (!f)
    throw std::runtime_error("cannot create " + path);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // Allocated before setjmp, so that a jump out of libpng does not skip the vector's destructor.
  std::vector<uint8_t> row(static_cast<size_t>(rect.width()) * 3);
  // With no error handlers given, libpng reports an error by jumping back here with a nonzero
  // value, which makes ok false and leads on to the cleanup.
  bool ok = png && info && setjmp(png_jmpbuf(png)) == 0;
  if (ok) {
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(rect.width()), static_cast<png_uint_32>(rect.height()),
                 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = rect.y1; y < rect.y2; ++y) {
      for (int x = rect.x1; x < rect.x2; ++x) {
        uint32_t rgb = rgbAt(x, y);
        uint8_t* px = &row[static_cast<size_t>(x - rect.x1) * 3];
        px[0] = static_cast<uint8_t>(rgb >> 16);
        px[1] = static_cast<uint8_t>(rgb >> 8);
        px[2] = static_cast<uint8_t>(rgb);
      }
      png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
  }
  png_destroy_write_struct(&png, &info);
  // fclose flushes what is still buffered, so a full disk may show only here.
  bool closed = fclose(f) == 0;
  if (!ok || !closed)
    throw std::runtime_error("writing " + path + " failed");
}

} // namespace coredouble
