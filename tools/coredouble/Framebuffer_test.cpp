/*
 * Builds "setPixelBuffer" messages by hand and checks that Framebuffer reads pixels from the
 * segment they name. The helper writes the body in the order in which Framebuffer::setPixelBuffer
 * reads it. The main test runs as a sequence on one Framebuffer, each step relying on the segment
 * mapped by an earlier one.
 */
#include "tools/coredouble/Framebuffer.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/plat/unix/SharedMemPosix.h"
#include "base/rdr/MemOutStream.h"
#include "base/rfb/PixelFormat.h"
#include "testsupport/AppTempDir.h"

namespace coredouble {
namespace {

// A "setPixelBuffer" body as the agent writes it, with the segment's descriptor when given.
Message setPixelBuffer(const rfb::PixelFormat& pf, const rfb::Rect& r, uint32_t stride,
                       plat::SharedMem* segment) {
  rdr::MemOutStream out;
  pf.write(out);
  out.writeS32(r.x1);
  out.writeS32(r.y1);
  out.writeS32(r.x2);
  out.writeS32(r.y2);
  out.writeU32(stride);
  // This byte tells the reader whether a descriptor follows; with 0 it goes on using the segment
  // it has mapped.
  out.writeU8(segment ? 1 : 0);
  if (segment)
    segment->writeDescriptor(out);
  Message msg;
  msg.name = "setPixelBuffer";
  msg.body.assign(out.data(), out.data() + out.length());
  return msg;
}

// The second box has a negative coordinate and follows the "; " separator. "0,0 to" yields two of
// the four numbers and must throw rather than give a partial box.
TEST(Framebuffer, BoxesOfRegionFields) {
  EXPECT_TRUE(parseBoxes("").empty());
  std::vector<rfb::Rect> boxes = parseBoxes("0,0 to 10,10; -2,3 to 5,20");
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1], rfb::Rect(-2, 3, 5, 20));
  EXPECT_THROW(parseBoxes("0,0 to"), std::runtime_error);
}

TEST(Framebuffer, ReadsTheSegmentThatTheMessageNames) {
  testsupport::AppTempDir tempDir;
  // 3 x 2 pixels at (10, 20) with a stride of 4 pixels.
  std::unique_ptr<plat::SharedMemPosix> segment = plat::SharedMemPosix::create(4 * 2 * 4);
  auto* pixels = static_cast<uint32_t*>(segment->data);
  pixels[0] = 0x112233;
  // Row 1, column 2 with a stride of 4, which is position (12, 21) of the buffer. A reader that
  // took the width of 3 as the stride would miss it.
  pixels[4 + 2] = 0xa0b0c0;
  Framebuffer fb;
  // Nothing is mapped yet, so a message without a descriptor has to fail.
  EXPECT_THROW(fb.setPixelBuffer(setPixelBuffer(rfb::PixelFormat::rgb888(), rfb::Rect(10, 20, 13, 22), 4, nullptr)),
               std::runtime_error);
  fb.setPixelBuffer(setPixelBuffer(rfb::PixelFormat::rgb888(), rfb::Rect(10, 20, 13, 22), 4, segment.get()));
  EXPECT_EQ(fb.rgbAt(10, 20), 0x112233u);
  EXPECT_EQ(fb.rgbAt(12, 21), 0xa0b0c0u);

  // The same segment, now described without its descriptor, in another format.
  fb.setPixelBuffer(setPixelBuffer(rfb::PixelFormat::bgr888(), rfb::Rect(0, 0, 2, 2), 4, nullptr));
  // The bytes are still those of 0x112233; only the format changed, so red and blue swap places.
  EXPECT_EQ(fb.rgbAt(0, 0), 0x332211u);

  // A buffer larger than its segment is refused.
  EXPECT_THROW(fb.setPixelBuffer(setPixelBuffer(rfb::PixelFormat::rgb888(), rfb::Rect(0, 0, 4, 3), 4, nullptr)),
               std::runtime_error);

  std::string path = tempDir / "fb.png";
  // The refused message left format, rect and stride alone, so this writes the 2 x 2 bgr888
  // buffer. Only the PNG signature is checked below, not the pixels.
  fb.writePng(path);
  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  unsigned char magic[8] = {};
  ASSERT_EQ(fread(magic, 1, 8, f), 8u);
  fclose(f);
  EXPECT_EQ(memcmp(magic, "\x89PNG\r\n\x1a\n", 8), 0);
}

} // namespace
} // namespace coredouble
