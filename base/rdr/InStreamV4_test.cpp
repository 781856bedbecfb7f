/*
 * Exercises the V4 frame reader from two sides. Hand-written byte arrays pin down single rules:
 * joining frames, ending and skipping messages, and rewinding when data is missing. A randomized
 * round trip then writes messages through OutStreamV4, adds empty frames, and feeds the bytes in
 * several kinds of chunk to a Parser that picks up where it blocked. ChunkInStream plays the slow
 * source: a read that needs bytes not yet fed throws BlockException and goes back to the last
 * checkpoint, so the reading code must remember how far it had committed.
 */
#include "base/rdr/InStreamV4.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/rdr/ByteReader.h"
#include "base/rdr/Exceptions.h"
#include "base/rdr/MemInStream.h"
#include "base/rdr/MemOutStream.h"
#include "base/rdr/OutStreamV4.h"
#include "testsupport/ChunkInStream.h"
#include "testsupport/V4Frames.h"

namespace {

using testsupport::ChunkInStream;

// Frames start at offsets 0, 5 and 7: "abc", an empty frame that is not the last, and "de" with
// the last bit set. The tests below cut the array at these offsets.
const std::vector<uint8_t> kThreeFrames = {0x00, 0x03, 'a', 'b', 'c', 0x00, 0x00, 0x80, 0x02, 'd', 'e'};

TEST(InStreamV4, FramesJoinIntoOneMessage) {
  rdr::MemInStream mem(kThreeFrames.data(), static_cast<int>(kThreeFrames.size()));
  rdr::InStreamV4 in(&mem);
  ASSERT_TRUE(in.startMsg(false));
  char text[5];
  in.readBytes(text, 5);
  EXPECT_EQ(std::string(text, 5), "abcde");
  // The position counts payload only; the six header bytes are left out.
  EXPECT_EQ(in.pos(), 5);
  EXPECT_TRUE(in.atEnd());
  try {
    in.readU8();
    FAIL();
  } catch (rdr::EndOfMsg& e) {
    EXPECT_STREQ(e.message, "End of message");
    EXPECT_STREQ(e.type, "EndOfMsg");
  }
  in.endMsg();
  EXPECT_FALSE(in.inMsg());
  EXPECT_TRUE(mem.atEnd());
}

TEST(InStreamV4, LastLineEndsAtTheEndOfTheMessage) {
  // The line break sits inside the first frame, the second line runs over into the last frame, and
  // 'z' belongs to a second message.
  const uint8_t bytes[] = {0x00, 0x04, 'a', 'b', '\n', 'c', 0x80, 0x01, 'd', 0x80, 0x01, 'z'};
  rdr::MemInStream mem(bytes, sizeof(bytes));
  rdr::InStreamV4 in(&mem);
  in.startMsg(false);
  plat::DString line;
  in.readLine(line, 0, nullptr, false);
  EXPECT_STREQ(line.get(), "ab");
  // 'c' and 'd' come from different frames, and the end of the message closes the line without a
  // line feed. The 'z' behind it must not be drawn in.
  in.readLine(line, 0, nullptr, false);
  EXPECT_STREQ(line.get(), "cd");
  // With no bytes left in the message there is no line at all, which is reported by the exception
  // and not by an empty line.
  EXPECT_THROW(in.readLine(line, 0, nullptr, false), rdr::EndOfMsg);
  in.endMsg();
}

TEST(InStreamV4, IntegerStraddlesFrames) {
  // The four bytes are spread over three frames as 1, 2 and 1, so headers have to be taken out
  // from the middle of the integer.
  const uint8_t bytes[] = {0x00, 0x01, 0xde, 0x00, 0x02, 0xad, 0xbe, 0x80, 0x01, 0xef};
  rdr::MemInStream mem(bytes, sizeof(bytes));
  rdr::InStreamV4 in(&mem);
  in.startMsg(true);
  EXPECT_EQ(in.readU32(), 0xdeadbeefu);
  EXPECT_TRUE(in.atEnd());
}

TEST(InStreamV4, EndMsgRefusesUnreadPayloadUntilSkipped) {
  std::vector<uint8_t> bytes = kThreeFrames;
  bytes.insert(bytes.end(), {0x80, 0x01, 'z'});
  rdr::MemInStream mem(bytes.data(), static_cast<int>(bytes.size()));
  rdr::InStreamV4 in(&mem);
  in.startMsg(false);
  // Consumes "abc" and leaves "de" in a later frame, so endMsg has to look past the empty frame to
  // find the unread data.
  in.skip(3);
  try {
    in.endMsg();
    FAIL();
  } catch (rdr::FrameException& e) {
    EXPECT_STREQ(e.message, "FramedInStream::endMsg: data left in msg");
  }
  // The failed endMsg leaves the message open; skipMsg drops "de", and the second endMsg then
  // succeeds.
  in.skipMsg();
  in.endMsg();
  ASSERT_TRUE(in.startMsg(false));
  EXPECT_EQ(in.readU8(), 'z');
  in.endMsg();
  // The position runs on across messages and includes skipped payload: 5 bytes from the first and
  // 1 from the second.
  EXPECT_EQ(in.pos(), 6);
}

TEST(InStreamV4, CopyMsgToTakesTheRest) {
  rdr::MemInStream mem(kThreeFrames.data(), static_cast<int>(kThreeFrames.size()));
  rdr::InStreamV4 in(&mem);
  in.startMsg(false);
  // One byte is taken first, so the copy must begin in the middle of a frame and still cross into
  // the last one.
  in.readU8();
  rdr::MemOutStream out;
  in.copyMsgTo(out);
  in.endMsg();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), out.length()), "bcde");
}

TEST(InStreamV4, PartialHeaderLeavesTheUnderlyingStreamAtItsCheckpoint) {
  ChunkInStream chunks;
  rdr::InStreamV4 in(&chunks);
  EXPECT_FALSE(in.startMsg(false));
  // Half of a two-byte header: startMsg must give the byte back, or the next attempt would take
  // the second byte for the start of a header.
  chunks.feed(kThreeFrames.data(), 1);
  EXPECT_FALSE(in.startMsg(false));
  EXPECT_EQ(chunks.pos(), 0);
  // With true the same shortage is thrown instead of returned.
  EXPECT_THROW(in.startMsg(true), rdr::BlockException);
  // Completes the header and brings 'a' and 'b', but not the 'c' that the frame length also
  // promises.
  chunks.feed(kThreeFrames.data() + 1, 3);
  ASSERT_TRUE(in.startMsg(false));
  EXPECT_EQ(in.readU8(), 'a');
  // The rest of the message has not arrived: the read rewinds to the start of the payload.
  EXPECT_THROW(in.readU16(), rdr::BlockException);
  EXPECT_EQ(in.pos(), 0);
  // Completes the first frame only. Its header lacks the last bit, so after the skip endMsg cannot
  // tell whether more payload follows, and it blocks and rewinds as well.
  chunks.feed(kThreeFrames.data() + 4, 1);
  in.skip(3);
  EXPECT_THROW(in.endMsg(), rdr::BlockException);  // is there another frame?
  EXPECT_EQ(in.pos(), 0);
  chunks.feed(kThreeFrames.data() + 5, kThreeFrames.size() - 5);
  EXPECT_EQ(in.readU8(), 'a');
  // The integer starts in the first frame and ends in the last, with the empty frame in between.
  EXPECT_EQ(in.readU32(), uint32_t('b') << 24 | uint32_t('c') << 16 | uint32_t('d') << 8 | 'e');
  in.endMsg();
}

// The framing allows any number of empty frames: they must not fill the reader's buffer, neither
// at the start of a message nor between payload bytes read since the checkpoint.
TEST(InStreamV4, AnyNumberOfEmptyFramesFitsTheBuffer) {
  std::vector<uint8_t> wire;
  // One call adds 40000 bytes of headers that carry no payload.
  auto emptyFrames = [&wire] {
    for (int i = 0; i < 20000; ++i)
      wire.insert(wire.end(), {0x00, 0x00});
  };
  emptyFrames();
  wire.insert(wire.end(), {0x00, 0x02, 'a', 'b'});
  emptyFrames();
  wire.insert(wire.end(), {0x80, 0x02, 'c', 'd'});
  wire.insert(wire.end(), {0x80, 0x01, 'e'});

  // Three bytes at a time cuts through many headers, 999 gives medium chunks, and the full size
  // delivers everything in one feed.
  for (size_t chunk : {size_t(3), size_t(999), wire.size()}) {
    SCOPED_TRACE(chunk);
    ChunkInStream chunks;
    rdr::InStreamV4 in(&chunks);
    uint32_t value = 0;
    bool read = false;
    for (size_t fed = 0; fed < wire.size();) {
      size_t n = std::min(chunk, wire.size() - fed);
      chunks.feed(wire.data() + fed, n);
      fed += n;
      try {
        // When readU32 blocks, read stays false, and the next chunk goes through startMsg again
        // before the integer is retried from its first byte.
        if (!read && in.startMsg(false)) {
          value = in.readU32();
          read = true;
        }
      } catch (rdr::BlockException&) {
      }
    }
    ASSERT_TRUE(read);
    EXPECT_EQ(value, uint32_t('a') << 24 | uint32_t('b') << 16 | uint32_t('c') << 8 | 'd');
    EXPECT_EQ(in.pos(), 4);
    in.endMsg();
    // The loop has already fed the whole wire, so the second message needs no further data.
    ASSERT_TRUE(in.startMsg(false));
    EXPECT_EQ(in.readU8(), 'e');
    in.endMsg();
  }
}

// Random message sequences, written through the frame writer and read back by a resumable
// parser through every kind of split of the byte stream.

struct Item {
  // The integer kinds use value, Block and ShortString use bytes, and Flush only makes the writer
  // flush, with nothing to read back.
  enum Kind { U8, U16, U32, U64, Block, ShortString, Flush } kind;
  uint64_t value = 0;
  std::vector<uint8_t> bytes;
};
using Message = std::vector<Item>;

std::vector<Message> randomMessages(std::mt19937& rng) {
  std::vector<Message> messages(std::uniform_int_distribution<>(20, 40)(rng));
  for (Message& m : messages) {
    // Zero items is allowed, which gives messages without any payload.
    m.resize(std::uniform_int_distribution<>(0, 8)(rng));
    for (Item& item : m) {
      item.kind = static_cast<Item::Kind>(std::uniform_int_distribution<>(0, 6)(rng));
      item.value = (uint64_t(rng()) << 32) | rng();
      int len = 0;
      if (item.kind == Item::Block) {
        int size = std::uniform_int_distribution<>(0, 99)(rng);
        // Nine blocks in ten are under 90 bytes. The rest reach 70000, and as a frame holds at
        // most 32767, a block of that size needs at least three frames.
        len = size < 90 ? size : std::uniform_int_distribution<>(100, 70000)(rng);
      } else if (item.kind == Item::ShortString) {
        len = std::uniform_int_distribution<>(0, 255)(rng);
      }
      // The bytes run from 1 to 255. Zero is avoided because short strings are written from a C
      // string, which a NUL would cut short.
      for (int i = 0; i < len; ++i)
        item.bytes.push_back(static_cast<uint8_t>(rng() % 255 + 1));
    }
  }
  return messages;
}

std::vector<uint8_t> writeMessages(const std::vector<Message>& messages, std::mt19937& rng) {
  rdr::MemOutStream mem;
  rdr::OutStreamV4 out(&mem);
  for (const Message& m : messages) {
    out.startMsg();
    for (const Item& item : m) {
      switch (item.kind) {
      case Item::U8: out.writeU8(static_cast<uint8_t>(item.value)); break;
      case Item::U16: out.writeU16(static_cast<uint16_t>(item.value)); break;
      case Item::U32: out.writeU32(static_cast<uint32_t>(item.value)); break;
      case Item::U64: out.writeU64(item.value); break;
      case Item::Block: out.writeBytes(item.bytes.data(), static_cast<int>(item.bytes.size())); break;
      case Item::ShortString:
        out.writeShortString(std::string(item.bytes.begin(), item.bytes.end()).c_str());
        break;
      case Item::Flush: out.flush(); break;
      }
    }
    // The argument is random, so both ways of ending a message occur in the wire data.
    out.endMsg(rng() % 2);
  }
  return std::vector<uint8_t>(mem.data(), mem.data() + mem.length());
}

// Inserts empty frames that are not the last, which a reader skips; returns where frames begin.
std::vector<size_t> addEmptyFrames(std::vector<uint8_t>& wire, std::mt19937& rng) {
  std::vector<uint8_t> result;
  std::vector<size_t> boundaries;
  size_t at = 0;
  for (uint16_t header : testsupport::frameHeaders(wire.data(), wire.size())) {
    // The empty frame goes in front of an existing one, so the wire still ends with the frame that
    // closes the last message.
    if (rng() % 4 == 0) {
      boundaries.push_back(result.size());
      result.insert(result.end(), {0, 0});
    }
    // Header plus payload: 0x8002 gives 2 + 2 = 4 bytes.
    size_t frame = 2 + (header & 0x7fff);
    boundaries.push_back(result.size());
    result.insert(result.end(), wire.begin() + at, wire.begin() + at + frame);
    at += frame;
  }
  EXPECT_EQ(at, wire.size());
  wire = result;
  // The end of the wire closes the list, so two neighbouring entries always enclose one frame.
  boundaries.push_back(wire.size());
  return boundaries;
}

// Reads the expected messages item by item, committing after each item, and resumes wherever
// a read ran out of data.
struct Parser {
  explicit Parser(rdr::InStream* under, const std::vector<Message>& expected)
      : in(under), expected(expected) {}

  // Called after each chunk. It returns when startMsg finds no complete header or a read blocks,
  // and the members keep the place for the next call.
  void run() {
    try {
      while (msgIndex < expected.size()) {
        if (!started) {
          if (!in.startMsg(false))
            return;
          started = true;
          itemIndex = 0;
        }
        const Message& m = expected[msgIndex];
        // itemIndex is reset only when a message starts, so a resumed run retries the item that
        // blocked and none before it.
        for (; itemIndex < m.size(); ++itemIndex) {
          if (!readItem(m[itemIndex]))
            ++mismatches;
          // Moves the rewind point past the finished item; otherwise a later block would go back
          // over items that itemIndex has already passed.
          in.setCheckpoint();
        }
        // If this blocks, itemIndex already equals m.size(), so the next run skips the loop and
        // retries only the end of the message.
        in.endMsg();
        started = false;
        ++msgIndex;
      }
    } catch (rdr::BlockException&) {
    }
  }

  bool readItem(const Item& item) {
    switch (item.kind) {
    case Item::U8: return in.readU8() == static_cast<uint8_t>(item.value);
    case Item::U16: return in.readU16() == static_cast<uint16_t>(item.value);
    case Item::U32: return in.readU32() == static_cast<uint32_t>(item.value);
    case Item::U64: return in.readU64() == item.value;
    case Item::Block: {
      // A block can be far larger than the source's buffer, so it goes through a member reader
      // that outlives a blocked run. It is reset only once the whole block has been compared.
      block.init(&in, static_cast<int>(item.bytes.size()), nullptr, false);
      rdr::ByteReader::Block got = block.read(true);
      // An empty block is settled by its length alone, so memcmp never gets a pointer that may be
      // null.
      bool same = got.length == static_cast<int>(item.bytes.size()) &&
                  (got.length == 0 || memcmp(got.data, item.bytes.data(), got.length) == 0);
      block.reset();
      return same;
    }
    case Item::ShortString:
      return in.readShortString(false).str() == std::string(item.bytes.begin(), item.bytes.end());
    case Item::Flush: return true;
    }
    return false;
  }

  rdr::InStreamV4 in;
  // Refers to the caller's messages, which must outlive the parser.
  const std::vector<Message>& expected;
  rdr::ByteReader block;
  size_t msgIndex = 0;
  size_t itemIndex = 0;
  bool started = false;
  int mismatches = 0;
};

TEST(InStreamV4, RandomMessagesSurviveEverySplit) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    std::mt19937 rng(seed);
    std::vector<Message> messages = randomMessages(rng);
    std::vector<uint8_t> wire = writeMessages(messages, rng);
    std::vector<size_t> frameStarts = addEmptyFrames(wire, rng);
    // Sums the frame sizes without their two header bytes; this is the position the reader must
    // end at.
    int payload = 0;
    for (size_t i = 0; i + 1 < frameStarts.size(); ++i)
      payload += static_cast<int>(frameStarts[i + 1] - frameStarts[i]) - 2;

    // Chunk ends: every byte; random chunks; frame boundaries; the middle of each header.
    std::vector<std::vector<size_t>> splits(4);
    for (size_t i = 1; i <= wire.size(); ++i)
      splits[0].push_back(i);
    // Chunks of 1 to 5000 bytes, the final one cut to the end of the wire.
    for (size_t at = 0; at < wire.size();)
      splits[1].push_back(at = std::min(wire.size(), at + 1 + rng() % 5000));
    splits[2].assign(frameStarts.begin() + 1, frameStarts.end());
    for (size_t i = 0; i + 1 < frameStarts.size(); ++i)
      splits[3].insert(splits[3].end(), {frameStarts[i] + 1, frameStarts[i + 1]});

    // The smaller buffer holds only a fraction of the larger blocks and frames, so they must pass
    // through it in pieces.
    for (int bufSize : {16800, 600}) {
      for (size_t s = 0; s < splits.size(); ++s) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << " split " << s << " buffer " << bufSize);
        ChunkInStream chunks(bufSize);
        Parser parser(&chunks, messages);
        size_t fed = 0;
        for (size_t chunkEnd : splits[s]) {
          chunks.feed(wire.data() + fed, chunkEnd - fed);
          fed = chunkEnd;
          parser.run();
        }
        EXPECT_EQ(parser.mismatches, 0);
        EXPECT_EQ(parser.msgIndex, messages.size());
        EXPECT_EQ(parser.in.pos(), payload);
        // Nothing may remain, neither waiting to be fed nor buffered but unread.
        EXPECT_EQ(chunks.unfed() + chunks.nUnread(), 0u);
      }
    }
  }
}

} // namespace
