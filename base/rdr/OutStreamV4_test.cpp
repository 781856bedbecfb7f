/*
 * Writes messages through the frame writer into memory or a socket, then compares the headers
 * found in the output with the expected ones. Besides the cutting into frames, it covers calls
 * made in the wrong state, a change of sink and a message given up halfway.
 */
#include "base/rdr/OutStreamV4.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "base/rdr/Exceptions.h"
#include "base/rdr/FdOutStream.h"
#include "base/rdr/MemOutStream.h"
#include "testsupport/SocketPair.h"
#include "testsupport/V4Frames.h"

namespace {

// The headers of the frames in a byte sequence, checking that they are whole and use it all.
std::vector<uint16_t> headers(const uint8_t* p, size_t len) {
  std::vector<uint16_t> found = testsupport::frameHeaders(p, len);
  size_t used = 0;
  // The low 15 bits are the payload length; the 2 is the header itself.
  for (uint16_t h : found)
    used += 2 + (h & 0x7fff);
  EXPECT_EQ(used, len);
  return found;
}

std::vector<uint16_t> headers(rdr::MemOutStream& mem) {
  return headers(mem.data(), mem.length());
}

TEST(OutStreamV4, MessagesAreCutIntoFrames) {
  struct Case {
    const char* name;
    std::function<void(rdr::OutStreamV4&)> write;
    std::vector<uint16_t> expected;
  };
  // 40000 bytes split into 32766 (0x7ffe, last bit clear) and 7234 (0x1c42, with the last bit
  // 0x9c42).
  std::vector<uint8_t> big(40000, 'b');
  const Case cases[] = {
      {"ten bytes", [&](rdr::OutStreamV4& o) { o.writeBytes(big.data(), 10); }, {0x800a}},
      {"40000 bytes", [&](rdr::OutStreamV4& o) { o.writeBytes(big.data(), 40000); }, {0x7ffe, 0x9c42}},
      {"one full frame", [&](rdr::OutStreamV4& o) { o.writeBytes(big.data(), 32766); }, {0xfffe}},
      {"empty", [](rdr::OutStreamV4&) {}, {0x8000}},
      {"flush before the end",
       [&](rdr::OutStreamV4& o) {
         // The flush sends these bytes before the end of the message is known, so an empty frame
         // must carry the last bit afterwards.
         o.writeBytes(big.data(), 5);
         o.flush();
       },
       {0x0005, 0x8000}},
      {"flush in the middle",
       [&](rdr::OutStreamV4& o) {
         o.writeBytes(big.data(), 3);
         o.flush();
         // With nothing written since the first flush, this one adds no frame.
         o.flush();
         o.writeU32(7);
       },
       {0x0003, 0x8004}},
      {"integer kept whole",
       [&](rdr::OutStreamV4& o) {
         // This leaves one byte in the frame, too few for a U32, so the frame closes short at
         // 0x7ffd and the integer opens the next one.
         o.writeBytes(big.data(), 32765);
         o.writeU32(7);
       },
       {0x7ffd, 0x8004}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rdr::MemOutStream mem(65536);
    rdr::OutStreamV4 out(&mem);
    out.startMsg();
    c.write(out);
    out.endMsg(true);
    EXPECT_EQ(headers(mem), c.expected);
  }
}

TEST(OutStreamV4, LengthCountsPayloadOnly) {
  rdr::MemOutStream mem;
  rdr::OutStreamV4 out(&mem);
  out.startMsg();
  out.writeU32(1);
  EXPECT_EQ(out.length(), 4);
  out.flush();
  out.writeU16(2);
  EXPECT_EQ(out.length(), 6);
  out.endMsg(false);
  EXPECT_EQ(out.length(), 6);
  // Two frames: 2 + 4 and 2 + 2 bytes with their headers.
  EXPECT_EQ(mem.length(), 10);
  EXPECT_EQ(out.underlying(), &mem);
}

TEST(OutStreamV4, MisuseIsAFrameException) {
  rdr::MemOutStream mem;
  rdr::OutStreamV4 out(&mem);
  struct Case {
    std::function<void()> misuse;
    const char* message;
  };
  // The cases share one stream and run in order: the first two need it outside a message, and the
  // third leaves one open.
  const Case cases[] = {
      {[&] { out.endMsg(true); }, "FramedOutStream::endMsg: not in frame"},
      {[&] { out.writeU8(1); }, "FramedOutStream::endFrame: not in frame"},
      {[&] {
         out.startMsg();
         out.startMsg();
       },
       "FramedOutStream::startMsg: already in msg"},
  };
  for (const Case& c : cases) {
    try {
      c.misuse();
      ADD_FAILURE() << c.message;
    } catch (rdr::FrameException& e) {
      EXPECT_STREQ(e.message, c.message);
      EXPECT_STREQ(e.type, "FrameException");
    }
  }
}

TEST(OutStreamV4, NewUnderlyingStreamDropsTheOpenFrame) {
  rdr::MemOutStream first(65536), second;
  rdr::OutStreamV4 out(&first);
  std::vector<uint8_t> big(40000, 'x');
  out.startMsg();
  out.writeBytes(big.data(), 40000);
  out.setUnderlying(&second);
  // The full first frame was already out; the other 7234 bytes sat in the open frame and reach
  // neither stream.
  EXPECT_EQ(headers(first), std::vector<uint16_t>{0x7ffe});
  EXPECT_EQ(second.length(), 0);
  out.startMsg();
  out.writeU8(1);
  out.endMsg(true);
  EXPECT_EQ(headers(second), std::vector<uint16_t>{0x8001});
}

// A message left open by a writer that threw: dropped whole while none of its frames is out;
// otherwise it stays open, since closing it early would hand the reader a shortened message
// that looks whole.
TEST(OutStreamV4, AbandonedMessage) {
  rdr::MemOutStream mem(65536);
  rdr::OutStreamV4 out(&mem);
  out.startMsg();
  out.writeBytes("half", 4);
  EXPECT_TRUE(out.abandonMsg());
  EXPECT_EQ(mem.length(), 0);

  std::vector<uint8_t> big(40000, 'x');
  out.startMsg();
  out.writeBytes(big.data(), 40000);
  // One full frame is already in mem and cannot be taken back.
  EXPECT_FALSE(out.abandonMsg());
  EXPECT_TRUE(out.isInMsg());
  EXPECT_EQ(headers(mem), std::vector<uint16_t>{0x7ffe});
}

TEST(OutStreamV4, FramesOnADescriptorFollowItsWindow) {
  testsupport::SocketPair sockets;
  std::vector<uint8_t> received;
  // Draining on a second thread keeps the writer from blocking for good once the socket's buffers
  // are full.
  std::thread reader([&] {
    uint8_t buf[65536];
    ssize_t n;
    while ((n = read(sockets.fd[1], buf, sizeof(buf))) > 0)
      received.insert(received.end(), buf, buf + n);
  });
  {
    rdr::FdOutStream fdOut(sockets.fd[0]);
    rdr::OutStreamV4 out(&fdOut);
    std::vector<uint8_t> big(100000, 'y');
    out.startMsg();
    out.writeBytes(big.data(), 100000);
    out.endMsg(true);
    // Closing the writing end makes read return 0; without it the join below would wait forever.
    sockets.closeEnd(0);
  }
  reader.join();
  int payload = 0;
  for (uint16_t h : headers(received.data(), received.size())) {
    // With its header a frame takes at most 16384 bytes here, so the payload needs at least 7
    // frames.
    EXPECT_LE(h & 0x7fff, 16382);
    payload += h & 0x7fff;
  }
  EXPECT_EQ(payload, 100000);
}

} // namespace
