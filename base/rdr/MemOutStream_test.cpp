/*
 * Checks the bytes that the shared write operations produce and the way the memory stream manages
 * its buffer. Most tests write a little, then look at length, capacity and data; others take the
 * buffer away and check that the stream starts again from empty. Bounded streams are filled to the
 * limit to show which writes fail and what a failure leaves behind.
 */
#include "base/rdr/MemOutStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/rdr/Exceptions.h"

namespace {

std::vector<uint8_t> bytesOf(const rdr::MemOutStream& out, int len) {
  return std::vector<uint8_t>(out.data(), out.data() + len);
}

TEST(MemOutStream, IntegersAreBigEndian) {
  rdr::MemOutStream out(0);
  out.writeU8(0x01);
  out.writeU16(0x0203);
  out.writeU32(0x04050607);
  out.writeU64(0x08090a0b0c0d0e0full);
  out.writeS32(-2);
  std::vector<uint8_t> expected = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xff, 0xff, 0xff, 0xfe};
  EXPECT_EQ(out.length(), 19);
  EXPECT_EQ(bytesOf(out, 19), expected);
}

TEST(MemOutStream, StringsCarryTheirLength) {
  struct Case {
    void (*write)(rdr::OutStream&);
    std::vector<uint8_t> expected;
  };
  // A null string is written as an empty one. The second argument is an upper limit: 3 cuts
  // "abcdef", while 10 leaves "ab" at its own length.
  const Case cases[] = {
      {[](rdr::OutStream& o) { o.writeString(nullptr); }, {0, 0, 0, 0}},
      {[](rdr::OutStream& o) { o.writeString("abcdef", 3); }, {0, 0, 0, 3, 'a', 'b', 'c'}},
      {[](rdr::OutStream& o) { o.writeString("ab", 10); }, {0, 0, 0, 2, 'a', 'b'}},
      {[](rdr::OutStream& o) { o.writeShortString("xy"); }, {2, 'x', 'y'}},
  };
  for (const Case& c : cases) {
    rdr::MemOutStream out;
    c.write(out);
    EXPECT_EQ(bytesOf(out, out.length()), c.expected);
  }
  rdr::MemOutStream out;
  // The length has to fit in one byte, so 300 characters are cut to 255, making 256 bytes with the
  // prefix.
  out.writeShortString(std::string(300, 'z').c_str());
  ASSERT_EQ(out.length(), 256);
  EXPECT_EQ(out.data()[0], 255);
}

TEST(MemOutStream, GrowsByDoublingWithinItsMaximum) {
  rdr::MemOutStream out(-1, 0);
  EXPECT_EQ(out.getCapacity(), 256);
  std::string block(300, 'a');
  out.writeBytes(block.data(), 300);
  EXPECT_EQ(out.getCapacity(), 512);

  std::string big(1001, 'b');
  rdr::MemOutStream bounded(-1, 1000);
  // The oversized block is refused before any of it is stored, so the stream stays empty and then
  // accepts exactly 1000 bytes.
  EXPECT_THROW(bounded.writeBytes(big.data(), 1001), rdr::OutStreamFull);
  EXPECT_EQ(bounded.length(), 0);
  bounded.writeBytes(big.data(), 1000);
  EXPECT_EQ(bounded.spaceAvailable(), 0);
  try {
    bounded.writeU8(0);
    FAIL();
  } catch (rdr::OutStreamFull& e) {
    EXPECT_STREQ(e.message, "OutStream full");
    EXPECT_STREQ(e.type, "OutStreamFull");
  }

  // Byte by byte the bound stops the growth short of the doubling.
  rdr::MemOutStream small(4, 6);
  // Four bytes would double to eight, but the maximum stops the capacity at six.
  for (int i = 0; i < 6; ++i)
    small.writeU8(static_cast<uint8_t>(i));
  EXPECT_EQ(small.getCapacity(), 6);
  EXPECT_THROW(small.writeU8(6), rdr::OutStreamFull);
}

TEST(MemOutStream, NulTerminateAddsOneNulWhenNeeded) {
  struct Case {
    std::string data;
    int expectedLength;
  };
  // The middle case already ends with a NUL and stays at three bytes; empty data still gets one.
  const Case cases[] = {{"ab", 3}, {std::string("ab\0", 3), 3}, {"", 1}};
  for (const Case& c : cases) {
    rdr::MemOutStream out(0);
    out.writeBytes(c.data.data(), static_cast<int>(c.data.size()));
    out.nulTerminate();
    EXPECT_EQ(out.length(), c.expectedLength);
    EXPECT_EQ(out.data()[out.length() - 1], 0);
  }
  // The data fills the bound of two exactly, so the terminator becomes a third byte beyond it.
  rdr::MemOutStream full(-1, 2);
  full.writeBytes("ab", 2);
  full.nulTerminate();
  EXPECT_STREQ(reinterpret_cast<const char*>(full.data()), "ab");
}

TEST(MemOutStream, TakeBufferLeavesTheStreamEmpty) {
  rdr::MemOutStream out;
  // Six bytes include the literal's NUL, so the buffer taken is already a C string.
  out.writeBytes("hello", 6);
  std::unique_ptr<char[]> taken(out.takeBuffer());
  EXPECT_STREQ(taken.get(), "hello");
  EXPECT_EQ(out.length(), 0);
  EXPECT_EQ(out.getCapacity(), 0);
  // With no buffer left, this write has to allocate a new one.
  out.writeU8('x');
  EXPECT_EQ(out.length(), 1);
}

TEST(MemOutStream, TakeDStringAndMBuf) {
  rdr::MemOutStream out(0);
  out.writeBytes("text", 4);
  plat::DString text = out.takeDString();
  EXPECT_STREQ(text.get(), "text");
  // Room for four characters and the NUL that takeDString adds.
  EXPECT_GE(text.capacity, 5);
  text.append(" more");
  EXPECT_STREQ(text.get(), "text more");
  EXPECT_EQ(out.length(), 0);

  out.writeU16(0x0102);
  plat::MBuf<unsigned char> bytes = out.takeMBuf();
  ASSERT_EQ(bytes.length, 2);
  EXPECT_EQ(bytes.data[1], 2);
  EXPECT_FALSE(bytes.wipe);
  EXPECT_EQ(out.length(), 0);
}

TEST(MemOutStream, SkipAdvancesWithoutWriting) {
  // There is no buffer at first, so skip itself must make room. The contents of the skipped bytes
  // are not checked, only that the next write lands at index 3.
  rdr::MemOutStream out(0);
  out.skip(0);
  out.skip(3);
  out.writeU8(7);
  EXPECT_EQ(out.length(), 4);
  EXPECT_EQ(out.data()[3], 7);
}

} // namespace
