/*
 * Checks the framing, the reassembly of a byte stream into messages, and the reader's refusals.
 * Streams are made with frameContent() and messageContent() and fed to a Deframer in awkward
 * pieces.
 */
#include "tools/coredouble/Wire.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace coredouble {
namespace {

TEST(Wire, FramesCutAtTheLimitAndAnEmptyContentIsOneEmptyLastFrame) {
  EXPECT_EQ(frameContent({}), (Bytes{0x80, 0x00}));
  // A frame header is two bytes: the top bit marks the last frame, the rest is the payload length.
  // Three bytes with a limit of 2 give 0x0002 and then 0x8001.
  EXPECT_EQ(frameContent({1, 2, 3}, 2), (Bytes{0x00, 0x02, 1, 2, 0x80, 0x01, 3}));

  // Two full frames and one byte more need three headers, hence the 6 extra bytes.
  Bytes big(2 * maxFramePayload + 1, 7);
  Bytes framed = frameContent(big);
  ASSERT_EQ(framed.size(), big.size() + 6);
  EXPECT_EQ(framed[0] << 8 | framed[1], 0x7ffe);
  EXPECT_EQ(framed[2 + 0x7ffe] << 8 | framed[3 + 0x7ffe], 0x7ffe);
  EXPECT_EQ(framed[4 + 2 * 0x7ffe] << 8 | framed[5 + 2 * 0x7ffe], 0x8001);
}

TEST(Wire, DeframerJoinsFramesFedByteByByteAndNotesBrokenFrames) {
  // The content is five bytes, so the limit of 2 spreads it over three frames.
  Bytes stream = frameContent(messageContent("a", {1, 2, 3}), 2);
  Bytes second = frameContent(messageContent("b", {}));
  stream.insert(stream.end(), {0x00, 0x00});  // an empty frame inside the second message
  stream.insert(stream.end(), second.begin(), second.end());

  Deframer deframer;
  std::vector<Bytes> contents;
  for (uint8_t byte : stream) {
    deframer.feed(&byte, 1);
    Bytes content;
    while (deframer.next(content))
      contents.push_back(content);
  }
  ASSERT_EQ(contents.size(), 2u);
  EXPECT_EQ(contents[0], (Bytes{1, 'a', 1, 2, 3}));
  EXPECT_EQ(contents[1], (Bytes{1, 'b'}));
  // The empty frame is noted as a fault, yet the message around it is still delivered.
  EXPECT_EQ(deframer.faults, std::vector<std::string>{"empty frame inside a message"});
  EXPECT_FALSE(deframer.midMessage());

  // The header announces five bytes and only one has arrived, so nothing can be handed out yet.
  uint8_t header[] = {0x00, 0x05, 'x'};
  deframer.feed(header, sizeof(header));
  Bytes content;
  EXPECT_FALSE(deframer.next(content));
  EXPECT_TRUE(deframer.midMessage());
}

// Reads that always end inside a frame, as on a busy channel: the bytes handed out do not stay.
TEST(Wire, DeframerHoldsOnlyWhatIsNotHandedOutYet) {
  Bytes frames = frameContent(messageContent("fbUpdate", Bytes(100, 7)), maxFramePayload);
  Bytes stream;
  for (int i = 0; i < 1000; ++i)
    stream.insert(stream.end(), frames.begin(), frames.end());
  Deframer deframer;
  size_t messages = 0;
  // Each read after the first carries the end of one message and the start of the next.
  for (size_t from = 0, to = frames.size() / 2; from < stream.size();
       from = to, to = std::min(stream.size(), to + frames.size())) {
    deframer.feed(stream.data() + from, to - from);
    Bytes content;
    while (deframer.next(content))
      ++messages;
    // A frame is 111 bytes here, so at most 222 may be held out of a stream of 111000. Keeping
    // delivered bytes would soon break this bound.
    EXPECT_LE(deframer.held(), 2 * frames.size());
  }
  EXPECT_EQ(messages, 1000u);
}

TEST(Wire, ReaderRefusesShortBodiesLongStringsAndBadFlags) {
  Bytes data = WireWriter().u8(2).str32("abcd").bytes;
  WireReader in(data);
  // The refused flag has still consumed its byte, so the next read starts at the string's length,
  // 4, which exceeds 3.
  EXPECT_THROW(in.flag("f"), DecodeError);
  EXPECT_THROW(in.str32(3), DecodeError);

  WireReader shortIn(data, 1);
  EXPECT_EQ(shortIn.u32(), 4u);
  // Only the four letters are left, half of what a 64-bit number needs.
  EXPECT_THROW(shortIn.u64(), DecodeError);
}

} // namespace
} // namespace coredouble
