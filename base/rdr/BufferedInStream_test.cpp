/*
 * Exercises the buffer with a test source that is fed by hand: refilling across a checkpoint,
 * handing unread bytes to another stream, clearing, and moving. Small buffer sizes force the
 * refill and the overflow.
 */
#include "base/rdr/BufferedInStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "base/rdr/MemInStream.h"
#include "base/rdr/MemOutStream.h"
#include "testsupport/ChunkInStream.h"

namespace {

using testsupport::ChunkInStream;

TEST(BufferedInStream, RefillKeepsEverythingFromTheCheckpoint) {
  ChunkInStream in(8);
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  in.feed(bytes, sizeof(bytes));
  in.skip(5);
  in.setCheckpoint();
  // Seven of the eight buffered bytes are now read, so the four-byte read below finds only one
  // waiting.
  in.skip(2);
  // The next read refills: bytes 1 to 5 go, 6 and 7 stay for a rewind.
  EXPECT_EQ(in.readU32(), 0x08090a0bu);
  in.rewindToCheckpoint();
  EXPECT_EQ(in.pos(), 5);
  EXPECT_EQ(in.readU8(), 6);
}

TEST(BufferedInStream, UnreadBytesMoveToAnotherStream) {
  ChunkInStream first;
  const char text[] = "header|rest of input";
  first.feed(text, sizeof(text) - 1);
  first.skip(7);
  rdr::MemOutStream saved;
  first.saveUnread(saved);
  // Saving consumes nothing: after the seven bytes of "header|", all 13 are still unread.
  EXPECT_EQ(first.nUnread(), 13);

  ChunkInStream second;
  rdr::MemInStream from(saved.data(), saved.length());
  second.loadUnread(from);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(second.getPtr()), second.nUnread()),
            "rest of input");

  ChunkInStream tiny(4);
  // A fresh reader over the same saved data, since the first one has been read through.
  rdr::MemInStream again(saved.data(), saved.length());
  try {
    tiny.loadUnread(again);
    FAIL();
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.message, "Too much data for InStream buffer");
  }
  EXPECT_EQ(tiny.nUnread(), 0);
}

TEST(BufferedInStream, ClearAndMove) {
  ChunkInStream in;
  in.feed("abcd", 4);
  in.readU8();
  in.clear();
  EXPECT_EQ(in.nUnread(), 0);
  EXPECT_FALSE(in.ensureBytes(false, 1));
  in.feed("ef", 2);
  EXPECT_EQ(in.readU8(), 'e');

  ChunkInStream source(16);
  source.feed("xyz", 3);
  source.readU8();
  const uint8_t* p = source.getPtr();
  // The base class is abstract, so a local subclass is needed to call its move constructor. Its
  // readData supplies nothing, so the 'y' read below can come only from the moved buffer.
  struct Moved : rdr::BufferedInStream {
    explicit Moved(rdr::BufferedInStream&& from) : BufferedInStream(std::move(from)) {}
    int readData(uint8_t*, int) override { return 0; }
  } moved(std::move(source));
  EXPECT_EQ(moved.getPtr(), p);
  // One byte was read before the move, and the position carries over with the buffer.
  EXPECT_EQ(moved.pos(), 1);
  EXPECT_EQ(moved.readU8(), 'y');
  EXPECT_EQ(source.getPtr(), nullptr);
}

} // namespace
