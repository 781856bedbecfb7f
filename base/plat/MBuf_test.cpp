/*
 * Checks who owns the block of an MBuf, when assignment reuses it, and how the wipe flag travels
 * through copies, moves and assignments. The last test covers the UTF-8 and Latin-1 conversions
 * that return such blocks.
 */
#include "base/plat/MBuf.h"

#include <gtest/gtest.h>

#include <string>

#include "base/plat/utf8.h"

namespace plat {
namespace {

// The flag may be set before the block is adopted because adopt leaves it alone. A length of 0 or
// less gives a null block.
MBuf<unsigned char> filled(int len, unsigned char value, bool wipe = false) {
  MBuf<unsigned char> block;
  block.wipe = wipe;
  block.adopt(len, len > 0 ? new unsigned char[len] : nullptr);
  if (len > 0)
    memset(block.data, value, len);
  return block;
}

// Builds the text from the length, so no terminating NUL is needed.
std::string bytes(const MBuf<char>& block) {
  return std::string(block.data, block.length);
}

TEST(MBuf, AdoptKeepsWipeAndClampsLength) {
  MBuf<unsigned char> block;
  block.wipe = true;
  block.adopt(-3, nullptr);
  EXPECT_EQ(block.length, 0);
  block.adopt(4, new unsigned char[4]);
  EXPECT_EQ(block.length, 4);
  EXPECT_TRUE(block.wipe);
}

TEST(MBuf, CopyKeepsElementsAndWipeFlag) {
  MBuf<unsigned char> secret = filled(5, 0x5A, true);
  MBuf<unsigned char> copy(secret);
  EXPECT_NE(copy.data, secret.data);
  ASSERT_EQ(copy.length, 5);
  EXPECT_EQ(copy.data[4], 0x5A);
  EXPECT_TRUE(copy.wipe) << "a copy of a secret must be wiped too";

  MBuf<unsigned char> empty;
  MBuf<unsigned char> emptyCopy(empty);
  EXPECT_EQ(emptyCopy.data, nullptr);
  EXPECT_EQ(emptyCopy.length, 0);
}

TEST(MBuf, AssignmentReusesBlockUnlessTooSmallOrMostlyWasted) {
  // A block is replaced when the source is longer, or when the target has at least 128 elements
  // and the source fewer than half. With 200 elements, 100 still reuses and 99 does not; 127 is
  // under the limit, so even 10 reuses.
  struct Case {
    int targetLen, sourceLen;
    bool reused;
  } cases[] = {
      {10, 4, true}, {10, 10, true}, {4, 10, false}, {127, 10, true},
      {200, 120, true}, {200, 100, true}, {200, 99, false}, {200, 0, false}, {10, 0, true},
  };
  for (const Case& c : cases) {
    MBuf<unsigned char> target = filled(c.targetLen, 1);
    MBuf<unsigned char> source = filled(c.sourceLen, 2);
    // Comparing addresses is reliable because resize allocates the new block before the old one is
    // released.
    unsigned char* before = target.data;
    target = source;
    EXPECT_EQ(target.data == before, c.reused) << c.targetLen << " <- " << c.sourceLen;
    EXPECT_EQ(target.length, c.sourceLen);
    for (int i = 0; i < target.length; ++i)
      ASSERT_EQ(target.data[i], 2);
    if (c.sourceLen == 0 && !c.reused) {
      EXPECT_EQ(target.data, nullptr);
    }
  }
}

TEST(MBuf, AssignmentWipesTheUnusedTailAndTakesTheSourceFlag) {
  MBuf<unsigned char> target = filled(10, 0x77, true);
  MBuf<unsigned char> source = filled(4, 2);
  target = source;
  ASSERT_EQ(target.length, 4);
  // Elements 4 to 9 lie beyond the length but still inside the reused block. They are zeroed under
  // the target's old flag, before the source's flag replaces it.
  for (int i = 4; i < 10; ++i)
    EXPECT_EQ(target.data[i], 0) << i;
  EXPECT_FALSE(target.wipe);

  MBuf<unsigned char> secret = filled(3, 9, true);
  target = secret;
  EXPECT_TRUE(target.wipe);
}

TEST(MBuf, MoveLeavesSourceEmpty) {
  MBuf<unsigned char> a = filled(3, 1, true);
  MBuf<unsigned char> b(std::move(a));
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(a.length, 0);
  EXPECT_EQ(b.length, 3);
  EXPECT_TRUE(b.wipe);
  MBuf<unsigned char> c;
  c = std::move(b);
  EXPECT_EQ(c.length, 3);
  EXPECT_TRUE(c.wipe);
}

TEST(MBuf, Latin1Conversions) {
  // The euro sign maps to byte 0x80, and a character without a counterpart becomes a question
  // mark. Length -1 means up to the NUL.
  MBuf<char> latin1 = utf8ToLatin1MBuf(-1, "\xc3\xa9\xe2\x82\xac\xe2\x98\x83");
  EXPECT_EQ(bytes(latin1), "\xe9\x80?");
  EXPECT_FALSE(latin1.wipe);
  EXPECT_EQ(bytes(utf8ToLatin1MBuf(3, "abcdef")), "abc");

  MBuf<char> utf8 = latin1ToUtf8MBuf(2, "\x80\xe9zz");
  EXPECT_EQ(bytes(utf8), "\xe2\x82\xac\xc3\xa9");
  EXPECT_EQ(bytes(latin1ToUtf8MBuf(-1, "a\xe9")), "a\xc3\xa9");

  for (MBuf<char> empty : {utf8ToLatin1MBuf(-1, ""), latin1ToUtf8MBuf(5, nullptr)}) {
    EXPECT_EQ(empty.length, 0);
    EXPECT_EQ(empty.data, nullptr);
  }
}

} // namespace
} // namespace plat
