/*
 * Feeds ByteReader by hand through a ChunkInStream, so each test decides where a block is cut. The
 * checks follow the stream position as well as the bytes, because resuming relies on both.
 */
#include "base/rdr/ByteReader.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/rdr/Exceptions.h"
#include "testsupport/ChunkInStream.h"

namespace {

using testsupport::ChunkInStream;

TEST(ByteReader, BlockArrivingInPiecesCompletesOnTheThirdCall) {
  ChunkInStream in;
  const char block[] = "0123456789";
  rdr::ByteReader reader;
  reader.init(&in, 10, nullptr, false);
  // The first round brings 3 bytes, the second 4 more, making 7 of 10. The rewind goes no further
  // back than the bytes already copied.
  for (int copied : {3, 7}) {
    in.feed(block + (copied == 3 ? 0 : 3), copied == 3 ? 3 : 4);
    rdr::ByteReader::Block got = reader.read(false);
    EXPECT_EQ(got.length, 0);
    EXPECT_EQ(got.data, nullptr);
    in.rewindToCheckpoint();
    EXPECT_EQ(in.pos(), copied);
  }
  in.feed(block + 7, 3);
  rdr::ByteReader::Block got = reader.read(false);
  ASSERT_EQ(got.length, 10);
  EXPECT_EQ(memcmp(got.data, block, 10), 0);
  EXPECT_EQ(in.pos(), 10);
}

TEST(ByteReader, BufferedBlockIsReadInPlaceUnlessCopyIsForced) {
  ChunkInStream in;
  in.feed("abcdef", 6);
  rdr::ByteReader reader;
  reader.init(&in, 3, nullptr, false);
  const uint8_t* got = reader.read(false).data;
  // The read has already moved the position past the 3 bytes, hence the subtraction.
  EXPECT_EQ(got, in.getPtr() - 3);
  reader.reset();
  uint8_t mine[3];
  reader.init(&in, 3, mine, true);
  EXPECT_EQ(reader.read(false).data, mine);
  EXPECT_EQ(memcmp(mine, "def", 3), 0);
  try {
    // The finished block of 3 stays set up until reset, so a length of 4 clashes with it.
    reader.init(&in, 4, nullptr, false);
    FAIL();
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.message, "ByteReader::init: bad len");
  }
}

TEST(ByteReader, SkipConsumesPiecewise) {
  ChunkInStream in;
  rdr::ByteReader reader;
  reader.init(&in, 5, nullptr, false);
  in.feed("abc", 3);
  EXPECT_FALSE(reader.skip(false));
  in.feed("defg", 4);
  // Only "de" is still wanted, which leaves 'f' as the next byte.
  EXPECT_TRUE(reader.skip(false));
  EXPECT_EQ(in.readU8(), 'f');
}

TEST(ByteReader, StringResumesAfterItsLength) {
  ChunkInStream in;
  rdr::ByteReader reader;
  const uint8_t bytes[] = {0, 0, 0, 5, 'h', 'e', 0xff, 'l', 'o'};
  in.feed(bytes, 2);
  EXPECT_TRUE(reader.readString(in, 100, false).isNull());
  // Completes the length of 5 and brings "he", so the reader now holds 2 of 5 bytes.
  in.feed(bytes + 2, 4);
  EXPECT_TRUE(reader.readString(in, 100, false).isNull());
  EXPECT_THROW(reader.readString(in, 100, true), rdr::BlockException);
  in.feed(bytes + 6, 3);
  plat::String text = reader.readString(in, 100, false);
  // The invalid byte 0xff comes out as U+FFFD, three bytes in UTF-8.
  EXPECT_STREQ(text.get(), "he\xef\xbf\xbdlo");
  EXPECT_EQ(reader.len, 0);

  const uint8_t empty[] = {0, 0, 0, 0, 0, 0, 0, 9};
  in.feed(empty, sizeof(empty));
  EXPECT_STREQ(reader.readString(in, 100, false).get(), "");
  // The second length, 9, is over the limit of 8 and is refused before any text is read.
  EXPECT_THROW(reader.readString(in, 8, false), rdr::StringTooLongException);
}

} // namespace
