// What the server core sees of the agent's framebuffer: the shared segment that "setPixelBuffer"
// names, mapped and read in the buffer's pixel format, and written out as a PNG picture.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/plat/unix/SharedMem.h"
#include "base/rfb/PixelFormat.h"
#include "base/rfb/Rect.h"
#include "tools/coredouble/Messages.h"

namespace coredouble {

// The boxes of a region or rectangle field ("x1,y1 to x2,y2" joined by "; ").
std::vector<rfb::Rect> parseBoxes(const std::string& text);

class Framebuffer {
public:
  // Takes a "setPixelBuffer": a new segment is mapped, otherwise the mapped one is kept with the
  // new rectangle, stride and format. Throws std::runtime_error when the message names no
  // segment and none is mapped, or the segment is too small for the buffer.
  void setPixelBuffer(const Message& msg);
  bool mapped() const { return shm != nullptr; }

  // The colour at a position of the buffer's rectangle as 0xRRGGBB.
  uint32_t rgbAt(int x, int y) const;
  // The whole buffer as an 8-bit RGB PNG; throws std::runtime_error on failure.
  void writePng(const std::string& path) const;

  rfb::PixelFormat format;
  rfb::Rect rect;
  int stride = 0;

private:
  std::unique_ptr<plat::SharedMem> shm;
};

} // namespace coredouble
