// Changes pixels behind the X server's back, through the framebuffer file of an Xvfb started with
// an fbdir: no DAMAGE report or other event tells any client of the change.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/rfb/Rect.h"

namespace testsupport {

// Fills r with pixel in the file of a screen of 32 bits per pixel ("<fbdir>/Xvfb_screen0").
inline void fillBehindTheServer(const std::string& fbFile, const rfb::Rect& r, uint32_t pixel) {
  int fd = open(fbFile.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0)
    throw std::runtime_error("cannot open " + fbFile);
  // The file is an XWD image: big-endian 32-bit header fields, the colour table of 12-byte
  // entries, then the pixels.
  auto field = [&](int index) {
    uint8_t b[4] = {};
    if (pread(fd, b, 4, index * 4) != 4)
      throw std::runtime_error("short XWD header in " + fbFile);
    return static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
  };
  try {
    const off_t pixels = static_cast<off_t>(field(0)) + static_cast<off_t>(field(19)) * 12;
    const off_t bytesPerLine = field(12);
    if (field(11) != 32)
      throw std::runtime_error("not 32 bits per pixel: " + fbFile);
    const std::vector<uint32_t> row(static_cast<size_t>(r.width()), pixel);
    const ssize_t rowBytes = static_cast<ssize_t>(row.size() * 4);
    for (int y = r.y1; y < r.y2; ++y)
      if (pwrite(fd, row.data(), row.size() * 4, pixels + y * bytesPerLine + r.x1 * 4) != rowBytes)
        throw std::runtime_error("short write to " + fbFile);
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
}

} // namespace testsupport
