/*
 * Drives BufferedOutStream through a sink with an adjustable appetite, checking growth, byte
 * order, limits and counting. Sink ignores the wait flag, so with accept at 0 even a waiting write
 * takes nothing, and the tests need no real waiting. What arrived in got is compared with what was
 * written.
 */
#include "base/rdr/BufferedOutStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "base/plat/ConfigParameter.h"
#include "base/plat/Configuration.h"
#include "base/rdr/Exceptions.h"
#include "base/rdr/NullOutStream.h"

namespace {

// A sink that takes at most `accept` bytes per delivery and remembers what it got.
struct Sink : rdr::BufferedOutStream {
  Sink(int bufSize, int maxBufSize) : BufferedOutStream(bufSize, maxBufSize) {}
  int writeSome(const void* data, int len, bool) override {
    int n = std::min(len, accept);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    got.insert(got.end(), p, p + n);
    return n;
  }
  int window() const { return static_cast<int>(end - ptr); }
  int accept = INT_MAX;
  std::vector<uint8_t> got;
};

// The i / 251 term keeps the bytes from repeating every 256 positions: byte 0 is 0, byte 256 is 1.
// A lost or repeated run therefore shows up.
std::vector<uint8_t> pattern(int n) {
  std::vector<uint8_t> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return v;
}

// Each offer to the sink fails, so the array doubles until the maximum caps the last step at
// 66536. The waiting write then gets 0 and overrun throws.
TEST(BufferedOutStream, LaggingSinkGrowsTheBufferToItsMaximumThenFails) {
  Sink out(-1, 65536 + 1000);
  out.accept = 0;
  std::vector<uint8_t> data = pattern(200000);
  std::vector<int> sizes = {out.getBufSize()};
  int written = 0;
  try {
    for (; written < 200000; written += 100) {
      out.writeBytes(data.data() + written, 100);
      if (out.getBufSize() != sizes.back())
        sizes.push_back(out.getBufSize());
      EXPECT_LE(out.window(), rdr::BufferedOutStream::MaxWindow);
    }
    FAIL();
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.message, "BufferedOutStream overrun: unable to write");
  }
  EXPECT_EQ(sizes, (std::vector<int>{16384, 32768, 65536, 66536}));
  // That is 665 whole blocks, 66500 bytes, plus the first 36 bytes of the block that failed.
  EXPECT_EQ(out.pendingBytes(), 66536);
  EXPECT_EQ(out.spaceAvailable(), 0);

  // Once the sink takes bytes again, everything arrives in order.
  out.accept = 3000;
  // The flush loops over 22 deliveries of 3000 bytes and a last one of 536.
  out.flush();
  EXPECT_EQ(out.pendingBytes(), 0);
  EXPECT_EQ(out.length(), 66536);
  ASSERT_EQ(out.got.size(), 66536u);
  EXPECT_TRUE(std::equal(out.got.begin(), out.got.end(), data.begin()));
}

TEST(BufferedOutStream, PartialDeliveriesKeepTheBytesInOrder) {
  Sink out(-1, -1);
  out.accept = 1500;
  std::vector<uint8_t> block = pattern(1000);
  std::vector<uint8_t> expected;
  for (int i = 0; i < 300; ++i) {
    out.writeBytes(block.data(), 1000);
    out.writeU32(0xa1b2c3d4);
    expected.insert(expected.end(), block.begin(), block.end());
    expected.insert(expected.end(), {0xa1, 0xb2, 0xc3, 0xd4});
    EXPECT_LE(out.window(), rdr::BufferedOutStream::MaxWindow);
  }
  out.flush();
  EXPECT_EQ(out.got, expected);
  EXPECT_EQ(out.length(), static_cast<int>(expected.size()));
}

TEST(BufferedOutStream, ItemLargerThanTheMaximumWritesNothing) {
  Sink out(-1, 20000);
  out.writeU8(1);
  try {
    // The size check comes before the first offer to the sink, so the byte already pending stays
    // in the buffer.
    out.overrun(20001, 1);
    FAIL();
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.message, "BufferedOutStream overrun: buffer size exceeded");
  }
  EXPECT_TRUE(out.got.empty());
  EXPECT_EQ(out.length(), 1);

  // With no array at all, overrun throws OutStreamFull before it compares the item with the
  // maximum.
  Sink none(0, 0);
  EXPECT_THROW(none.writeU8(1), rdr::OutStreamFull);
}

TEST(BufferedOutStream, MaximumComesFromTheSettingWhenTheStreamIsMade) {
  plat::Configuration* config = plat::Configuration::global();
  Sink before(-1, -1);
  EXPECT_EQ(before.getMaxBufSize(), 134217728);
  // One below the setting's minimum of 16384, so it is refused.
  EXPECT_FALSE(config->set("MaxOutBufferSize", "16383", 10));
  ASSERT_TRUE(config->set("MaxOutBufferSize", "20000", 10));
  Sink after(-1, -1);
  config->getParam("MaxOutBufferSize", false)->unset(10, false);
  EXPECT_EQ(after.getMaxBufSize(), 20000);
  EXPECT_EQ(before.getMaxBufSize(), 134217728);
  // A maximum below the starting size is raised to it.
  EXPECT_EQ(Sink(40000, 20000).getMaxBufSize(), 40000);
}

TEST(BufferedOutStream, NullStreamCountsEverything) {
  rdr::NullOutStream out;
  std::vector<uint8_t> block(5000);
  out.writeBytes(block.data(), 5000);
  for (int i = 0; i < 750; ++i)
    out.writeU32(i);
  // 5000 bytes plus 750 values of 4 bytes each.
  EXPECT_EQ(out.length(), 8000);
  EXPECT_EQ(out.spaceAvailable(), INT_MAX);
}

} // namespace
