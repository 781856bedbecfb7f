/*
 * Checks the reading operations that input streams share, using two sources. MemInStream holds all
 * its bytes at once and ends with EndOfStream; ChunkInStream gets its bytes through feed, can be
 * limited to small refills, and throws BlockException when it runs dry. The cases cover integers,
 * strings, lines, arrays of items and bounded random values, and then the checkpoint: what a
 * failed read restores, how far back a stream may go, and what happens when the buffer is full of
 * bytes it must keep.
 */
#include "base/rdr/InStream.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "base/rdr/Exceptions.h"
#include "base/rdr/MemInStream.h"
#include "testsupport/ChunkInStream.h"

namespace {

using testsupport::ChunkInStream;

// Laid out for reads of 1, 2, 4, 8 and 4 bytes, 19 in all; the last four are -2 in two's
// complement.
const std::vector<uint8_t> kIntBytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                        0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e,
                                        0x0f, 0xff, 0xff, 0xff, 0xfe};

// Every integer read, once over a memory block (in place) and once from a source that hands out
// one byte per refill (so that every item straddles refills).
void readInts(rdr::InStream& in) {
  EXPECT_EQ(in.readU8(), 0x01);
  EXPECT_EQ(in.readU16(), 0x0203);
  EXPECT_EQ(in.readU32(), 0x04050607u);
  EXPECT_EQ(in.readU64(), 0x08090a0b0c0d0e0full);
  EXPECT_EQ(in.readS32(), -2);
}

TEST(InStream, IntegersAreBigEndianInPlaceAndAcrossRefills) {
  rdr::MemInStream mem(kIntBytes.data(), static_cast<int>(kIntBytes.size()));
  readInts(mem);
  EXPECT_TRUE(mem.atEnd());

  ChunkInStream chunked;
  chunked.maxChunk = 1;
  chunked.feed(kIntBytes.data(), kIntBytes.size());
  readInts(chunked);
  EXPECT_EQ(chunked.pos(), static_cast<int>(kIntBytes.size()));
}

TEST(InStream, MissingDataRewindsToCheckpointAndResumes) {
  ChunkInStream in;
  const uint8_t bytes[] = {0xde, 0xad, 0xbe, 0xef};
  in.feed(bytes, 2);
  in.setCheckpoint();
  EXPECT_THROW(in.readU32(), rdr::BlockException);
  EXPECT_EQ(in.pos(), 0);
  // With false the shortage comes back as a result instead of an exception, and the two bytes
  // present stay unread.
  EXPECT_FALSE(in.ensureBytes(false, 4));
  in.feed(bytes + 2, 2);
  EXPECT_EQ(in.readU32(), 0xdeadbeefu);
}

TEST(InStream, MemoryStreamEndsWithEndOfStream) {
  const uint8_t bytes[] = {1, 2, 3};
  rdr::MemInStream in(bytes, 3);
  // Leaves one byte, so the two-byte read runs over the end although the stream is not empty.
  in.skip(2);
  try {
    in.readU16();
    FAIL();
  } catch (rdr::EndOfStream& e) {
    EXPECT_STREQ(e.message, "End of in-memory input stream");
    EXPECT_STREQ(e.type, "EndOfStream");
  }
}

// The prefix states len whatever textLen is, so a test can announce far more text than it
// supplies. 1025 becomes 00 00 04 01.
std::vector<uint8_t> u32Then(uint32_t len, const char* text, size_t textLen) {
  std::vector<uint8_t> v(4 + textLen);
  for (int i = 0; i < 4; ++i)
    v[i] = uint8_t(len >> (24 - 8 * i));
  if (textLen)
    memcpy(v.data() + 4, text, textLen);
  return v;
}

TEST(InStream, StringLengthLimitIsCheckedBeforeTheText) {
  std::string text(1025, 'x');
  std::vector<uint8_t> bytes = u32Then(1025, text.data(), text.size());
  rdr::MemInStream in(bytes.data(), static_cast<int>(bytes.size()));
  EXPECT_THROW(in.readString(1024, false), rdr::StringTooLongException);
  // Only the four prefix bytes are consumed; the text is still unread.
  EXPECT_EQ(in.pos(), 4);

  // The limit itself is allowed: 1024 characters pass where 1025 failed.
  bytes = u32Then(1024, text.data(), 1024);
  rdr::MemInStream ok(bytes.data(), static_cast<int>(bytes.size()));
  EXPECT_EQ(strlen(ok.readString(1024, false).get()), 1024u);
  EXPECT_TRUE(ok.atEnd());

  // A length that cannot be held in an int is too long whatever the limit.
  bytes = u32Then(0xffffffffu, "", 0);
  rdr::MemInStream huge(bytes.data(), static_cast<int>(bytes.size()));
  EXPECT_THROW(huge.readStdString(UINT_MAX, false), rdr::StringTooLongException);
}

TEST(InStream, StringsKeepOrRepairTheirBytes) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool fixUtf8;
    const char* expected;
  };
  // The first byte is the length. 0xff cannot occur in UTF-8 and turns into the three bytes of
  // U+FFFD when repair is asked for. The last case compares as C strings, so it sees only what
  // precedes the NUL.
  const Case cases[] = {
      {{0}, false, ""},
      {{3, 'a', 0xff, 'b'}, false, "a\xff" "b"},
      {{3, 'a', 0xff, 'b'}, true, "a\xef\xbf\xbd" "b"},
      {{3, 'a', 0, 'b'}, false, "a"},
  };
  for (const Case& c : cases) {
    rdr::MemInStream in(c.bytes.data(), static_cast<int>(c.bytes.size()));
    plat::String s = in.readShortString(c.fixUtf8);
    // A zero length gives an empty string, not a null one.
    ASSERT_FALSE(s.isNull());
    EXPECT_STREQ(s.get(), c.expected);
    rdr::MemInStream again(c.bytes.data(), static_cast<int>(c.bytes.size()));
    EXPECT_STREQ(again.readShortSecureString(c.fixUtf8).get(), c.expected);
    rdr::MemInStream std(c.bytes.data(), static_cast<int>(c.bytes.size()));
    EXPECT_STREQ(std.readShortStdString(c.fixUtf8).c_str(), c.expected);
  }
}

TEST(InStream, FixedStringHasExactlyItsLength) {
  // 0xc3 opens a two-byte UTF-8 sequence that 'b' cannot continue, so only 0xc3 is replaced and
  // 'b' survives.
  const uint8_t bytes[] = {'a', 0xc3, 'b', 'c'};
  rdr::MemInStream in(bytes, 4);
  plat::DString out("previous text");
  in.readFixedString(3, out, true);
  EXPECT_STREQ(out.get(), "a\xef\xbf\xbd" "b");
  in.readFixedString(1, out, false);
  EXPECT_STREQ(out.get(), "c");
  // One character and its NUL: the longer earlier contents leave no larger capacity behind.
  EXPECT_EQ(out.capacity, 2);
}

TEST(InStream, LinesEndAtLineFeedOrAtTheEnd) {
  const char text[] = "ab\r\ncd";
  // Six bytes leave out the literal's own NUL. The carriage return before the line feed is dropped
  // from the first line.
  rdr::MemInStream in(text, 6);
  plat::DString line;
  EXPECT_TRUE(in.readLine(line, 0, nullptr, false));
  EXPECT_STREQ(line.get(), "ab");
  EXPECT_TRUE(in.readLine(line, 0, nullptr, false));
  EXPECT_STREQ(line.get(), "cd");
  EXPECT_THROW(in.readLine(line, 0, nullptr, false), rdr::EndOfStream);

  const uint8_t odd[] = {'x', 0, 'y', '\n', 'x', 0xff, '\n'};
  rdr::MemInStream oddLines(odd, sizeof(odd));
  bool sawNul = false;
  EXPECT_TRUE(oddLines.readLine(line, 0, &sawNul, true));
  EXPECT_TRUE(sawNul);
  // Comparing four bytes takes in the embedded NUL and the terminator, which a string comparison
  // would stop short of.
  EXPECT_EQ(memcmp(line.get(), "x\0y", 4), 0);
  // This line holds the byte that needed repair, and the result is false; the flag from the
  // previous line is cleared.
  EXPECT_FALSE(oddLines.readLine(line, 0, &sawNul, true));
  EXPECT_FALSE(sawNul);
  EXPECT_STREQ(line.get(), "x\xef\xbf\xbd");

  // 262144 characters is the longest line accepted; one more throws and leaves the output empty.
  for (int extra : {0, 1}) {
    std::string longLine(262144 + extra, 'l');
    rdr::MemInStream big(longLine.data(), static_cast<int>(longLine.size()));
    if (extra) {
      EXPECT_THROW(big.readLine(line, 0, nullptr, false), rdr::StringTooLongException);
      EXPECT_STREQ(line.get(), "");
    } else {
      EXPECT_TRUE(big.readLine(line, 0, nullptr, false));
      EXPECT_EQ(line.length(), 262144);
    }
  }
}

TEST(InStream, ItemsComeInPlaceOrCopiedAcrossARefill) {
  ChunkInStream in;
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  in.feed(bytes, 6);
  // n goes in as the most items wanted and comes back as the number delivered: six bytes hold one
  // whole item of four.
  int n = 5;
  const uint8_t* items = in.getItems(4, &n, false);
  ASSERT_TRUE(items);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(items[0], 1);
  n = 5;
  // Two bytes are left, too few for an item. The rewind also undoes the earlier getItems, as no
  // checkpoint was set after it.
  EXPECT_EQ(in.getItems(4, &n, false), nullptr);
  EXPECT_EQ(in.pos(), 0);  // back at the checkpoint

  in.skip(4);
  in.setCheckpoint();
  in.feed(bytes + 6, 4);
  // Bytes 5 and 6 are buffered and the rest arrive singly, so the item 5, 6, 7, 8 has to be put
  // together across refills. Two were wanted but one is delivered.
  in.maxChunk = 1;
  uint8_t scratch[4];
  n = 2;
  const uint8_t* item = in.readItems(scratch, 4, &n);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(memcmp(item, bytes + 4, 4), 0);
}

TEST(InStream, RewindingNeedsARewindableStreamAndAnEarlierCheckpoint) {
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6};
  rdr::MemInStream in(bytes, 6);
  in.skip(2);
  in.setCheckpoint();
  in.skip(3);
  // Position 3 lies between the checkpoint at 2 and the current 5, so it is allowed; position 1
  // below is not.
  in.reposition(3);
  EXPECT_EQ(in.readU8(), 4);
  try {
    in.reposition(1);
    FAIL();
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.message, "Can't reposition before checkpoint");
  }
  in.rewindable = false;
  try {
    in.rewindToCheckpoint();
    FAIL();
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.message, "Attempt to rewind a non-rewindable stream");
  }
}

TEST(InStream, NonRewindableStreamKeepsNothingAlreadyRead) {
  ChunkInStream in(8);
  in.rewindable = false;
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  in.feed(bytes, 12);
  in.skip(6);
  EXPECT_EQ(in.readU32(), 0x0708090au);  // the refill dropped the six bytes read
  in.skip(2);
  EXPECT_FALSE(in.ensureBytes(false, 1));
  // Dropping bytes from the buffer does not disturb the position, which still counts all twelve.
  EXPECT_EQ(in.pos(), 12);
}

TEST(InStream, FullBufferOfCheckpointedBytesIsAnOverrun) {
  ChunkInStream in(8);
  const uint8_t bytes[16] = {};
  in.feed(bytes, 16);
  in.setCheckpoint();
  // The checkpoint at 0 pins all eight bytes of the buffer, so there is no room for a ninth even
  // though the source has more.
  in.skip(8);
  try {
    in.readU8();
    FAIL();
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.message, "InStream overrun: buffer size exceeded");
  }
}

TEST(InStream, ReadU32BelowRejectsBiasedValues) {
  // For bound 10 the values 0 to 5 are rejected ((2^32 - 10) mod 10 = 6).
  struct Case {
    std::vector<uint32_t> values;
    unsigned bound;
    unsigned expected;
    int consumed;
  };
  // Bound 0 returns the value as read. For bound 10, 3 is rejected and 27 gives 7. In the last
  // case eight 5s are rejected and the ninth is taken regardless, so the 99 stays unread.
  const Case cases[] = {
      {{0xfffffff3u}, 0, 0xfffffff3u, 1},
      {{3, 27}, 10, 7, 2},
      {{5, 5, 5, 5, 5, 5, 5, 5, 5, 99}, 10, 5, 9},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes;
    for (uint32_t v : c.values)
      for (int shift = 24; shift >= 0; shift -= 8)
        bytes.push_back(uint8_t(v >> shift));
    rdr::MemInStream in(bytes.data(), static_cast<int>(bytes.size()));
    EXPECT_EQ(in.readU32Below(c.bound), c.expected);
    EXPECT_EQ(in.pos(), 4 * c.consumed);
  }
}

TEST(InStream, ReadBytesFindNulGivesTheFirstNul) {
  const uint8_t bytes[] = {'a', 0, 'b', 0};
  uint8_t out[4];
  rdr::MemInStream in(bytes, 4);
  // The result is the index of the first NUL, yet all four bytes are copied, including those after
  // it.
  EXPECT_EQ(in.readBytesFindNul(out, 4), 1);
  EXPECT_EQ(memcmp(out, bytes, 4), 0);
  rdr::MemInStream none(bytes, 1);
  EXPECT_EQ(none.readBytesFindNul(out, 1), -1);
}

} // namespace
