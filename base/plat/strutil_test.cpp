/*
 * Pins down the edge behaviour of the text helpers with GoogleTest: where a full buffer is cut,
 * what null and empty inputs give, and which tokens a separator pattern yields. The tests share no
 * state, and those for in-place functions work on local arrays, because such functions write into
 * the text they are given. Expected values are worked out by hand from the buffer sizes, so
 * changing a size means recalculating them.
 */
#include "base/plat/strutil.h"

#include "base/plat/Exception.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The number has 20 digits, and 16 bytes hold 15 of them plus the terminator.
TEST(StrBuf, FormattedNumberCutToBuffer) {
  char buf[16] = "";
  plat::strBufAppendF(buf, "%llu", 18446744073709551615ULL);
  EXPECT_STREQ(buf, "184467440737095");
}

// The two-byte character needs 14 + 2 + 1 = 17 bytes in the first case, so nothing is appended.
// With 13 bytes held it needs exactly 16 and goes in whole.
TEST(StrBuf, AppendKeepsWholeCharacters) {
  struct Case {
    int heldBytes;
    size_t expected;
  };
  for (Case c : {Case{14, 14}, Case{13, 15}}) {
    char buf[16];
    memset(buf, 'a', c.heldBytes);
    buf[c.heldBytes] = '\0';
    plat::strBufAppend(buf, sizeof(buf), "\xc3\xa9");
    EXPECT_EQ(strlen(buf), c.expected) << c.heldBytes;
  }
}

// Stray continuation bytes and the lead byte 0xF8, which UTF-8 does not allow, form no character
// to keep whole. The cut therefore falls at the byte limit, 3 of 4 bytes, instead of backing up
// further.
TEST(StrBuf, InvalidUtf8IsCutByteWise) {
  char buf[4] = "";
  plat::strBufAppend(buf, sizeof(buf), "\x80\x80\x80\x80\x80");
  EXPECT_EQ(strlen(buf), 3u);
  char lead5[4] = "";
  plat::strBufAppend(lead5, sizeof(lead5), "a\xf8\x80\x80");
  EXPECT_EQ(strlen(lead5), 3u);
}

// The first appended byte would complete the broken character already held. Searching backwards
// for a character start must stop at the old end: 2 old bytes plus the 2 that fit make 4.
TEST(StrBuf, CutNeverReachesIntoEarlierText) {
  char buf[5] = "\xe2\x82";  // an earlier, already broken text
  plat::strBufAppend(buf, sizeof(buf), "\x82\x82\x82");
  EXPECT_EQ(strlen(buf), 4u);
}

TEST(StrBuf, CodePointCopies) {
  char buf[8] = "ab";
  plat::strBufAppendCodePoint(buf, sizeof(buf), 0x20AC, 3);  // 3 bytes each, 5 left
  EXPECT_STREQ(buf, "ab\xe2\x82\xac");
  char small[4] = "";
  plat::strBufAppendCodePoint(small, sizeof(small), '-', 10);
  EXPECT_STREQ(small, "---");
  // The last Unicode code point is 0x10FFFF, so this is the first value to be refused.
  EXPECT_THROW(plat::strBufAppendCodePoint(small, sizeof(small), 0x110000, 1), plat::Exception);
}

TEST(StrBuf, Copy) {
  char dst[4];
  // A result of 6 with only 3 bytes stored is how a caller detects that the text was cut.
  EXPECT_EQ(plat::strBufCopy(dst, "abcdef", sizeof(dst)), 6);
  EXPECT_STREQ(dst, "abc");
  EXPECT_EQ(plat::strBufCopy(dst, nullptr, sizeof(dst)), 0);
  EXPECT_STREQ(dst, "");
}

TEST(StrFunctions, NullSafety) {
  EXPECT_EQ(plat::strLen(nullptr), 0);
  EXPECT_EQ(plat::strnLen("abc", 2), 2);
  EXPECT_EQ(plat::strDup(nullptr), nullptr);
  EXPECT_LT(plat::strCompare(nullptr, ""), 0);
  EXPECT_EQ(plat::strCompare(nullptr, nullptr), 0);
  // With signed bytes 0xFF would be -1 and order before 'a'.
  EXPECT_GT(plat::strCompare("\xff", "a"), 0);

  EXPECT_TRUE(plat::strStartsWith(nullptr, ""));
  EXPECT_FALSE(plat::strStartsWith(nullptr, "a"));
  EXPECT_TRUE(plat::strStartsWith("abc", nullptr));
  EXPECT_TRUE(plat::strStartsWithNoCase("ABC", "ab"));
  EXPECT_FALSE(plat::strEndsWith("a", "ba"));
  EXPECT_TRUE(plat::strEndsWithNoCase("name.LOG", ".log"));
  EXPECT_TRUE(plat::strContainsChar("abc", nullptr, 'c'));
  EXPECT_FALSE(plat::strContainsChar("abc", nullptr, '\0'));
  const char* s = "abc";
  // The end pointer is exclusive, so the 'c' at index 2 lies outside the searched range.
  EXPECT_FALSE(plat::strContainsChar(s, s + 2, 'c'));
}

TEST(StrFunctions, InPlaceEdits) {
  char text[] = " a \t\n";
  plat::strTrimRight(text);
  EXPECT_STREQ(text, " a");
  plat::strTrimLeft(text);
  EXPECT_STREQ(text, "a");
  char chars[] = "a-b_c";
  plat::strRemoveChars(chars, "-_");
  EXPECT_STREQ(chars, "abc");
  EXPECT_FALSE(plat::strHasNonBlank(" \r\n\t"));
  char hay[] = "Hello World";
  EXPECT_STREQ(plat::strCaseFind(hay, "WORLD"), "World");
  EXPECT_EQ(plat::strCaseFind(hay, ""), hay);
}

TEST(StrFunctions, Fnv1aHash) {
  EXPECT_EQ(plat::hashFnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(plat::hashFnv1a64("a"), 0xaf63dc4c8601ec8cULL);
}

// The tokeniser writes terminators into its input, hence the copy. An empty token is a non-null
// pointer to "", so only the real end stops the loop.
std::vector<std::string> tokens(const char* text, bool collapse) {
  std::string copy = text;
  char* cursor = copy.data();
  std::vector<std::string> out;
  while (char* token = plat::nextToken(&cursor, ',', collapse))
    out.push_back(token);
  return out;
}

TEST(Tokenisers, NextToken) {
  using V = std::vector<std::string>;
  EXPECT_EQ(tokens("a,,b", false), (V{"a", "", "b"}));
  EXPECT_EQ(tokens("a,,b", true), (V{"a", "b"}));
  EXPECT_EQ(tokens(",,,", true), V{});
  // A trailing separator is followed by one more, empty token unless runs are collapsed.
  EXPECT_EQ(tokens("a,", false), (V{"a", ""}));
  EXPECT_EQ(tokens(",a,,", true), (V{"a"}));
}

TEST(Tokenisers, NextTokenAnyReportsTheSeparator) {
  char text[] = "640x480";
  char* cursor = text;
  char found = '?';
  EXPECT_STREQ(plat::nextTokenAny(&cursor, "x,", &found, false), "640");
  EXPECT_EQ(found, 'x');
  char single[] = "640";
  cursor = single;
  EXPECT_STREQ(plat::nextTokenAny(&cursor, "x,", &found, false), "640");
  // Zero reports that the token ended with the text and not at a separator; the earlier 'x' must
  // not survive.
  EXPECT_EQ(found, 0);
  EXPECT_EQ(cursor, nullptr);
}

TEST(Tokenisers, TextSeparatorAndSplitLast) {
  char rect[] = "10,20 to 30,40";
  char* cursor = rect;
  EXPECT_STREQ(plat::nextTokenStr(&cursor, " to ", false), "10,20");
  EXPECT_STREQ(cursor, "30,40");

  char name[] = "name.ext";
  cursor = name;
  EXPECT_STREQ(plat::splitLast(&cursor, '.'), "ext");
  EXPECT_STREQ(cursor, "name");
  char plain[] = "plain";
  cursor = plain;
  // Without a separator the whole text is the last part, and the null cursor says that nothing
  // precedes it.
  EXPECT_STREQ(plat::splitLast(&cursor, '.'), "plain");
  EXPECT_EQ(cursor, nullptr);
}

TEST(Tokenisers, SplitToSetKeepsEmptyTokensOnce) {
  plat::StringSet set;
  plat::splitToSet("b,a,,b", set, ',');
  std::vector<std::string> items;
  for (const plat::String& s : set)
    items.push_back(s.str());
  EXPECT_EQ(items, (std::vector<std::string>{"", "a", "b"}));
}

TEST(Tokenisers, SplitNonEmptyDropsEmptyPieces) {
  struct Case {
    const char* text;
    std::vector<std::string> pieces;
  } cases[] = {{"", {}}, {"/", {}}, {"a", {"a"}}, {"//a//b/", {"a", "b"}}, {"a/b", {"a", "b"}}};
  for (const Case& c : cases)
    EXPECT_EQ(plat::splitNonEmpty(c.text, '/'), c.pieces) << c.text;
}

TEST(Secrets, WipeCompareAndSecureString) {
  unsigned char block[4] = {1, 2, 3, 4};
  plat::wipeMemory(block, sizeof(block));
  EXPECT_EQ(block[3], 0);
  EXPECT_TRUE(plat::secureCompare("abcd", "abcd", 4));
  EXPECT_FALSE(plat::secureCompare("abcd", "abce", 4));
  plat::SecureString secret;
  secret.assign("password", 4);
  EXPECT_STREQ(secret.get(), "pass");
  secret.assign(nullptr);
  EXPECT_EQ(secret.get(), nullptr);
}

// Separators go between groups only: ten digits in pairs get four colons and none at the end. A
// null text stays null, and in the list null counts as one value of its own beside "a".
TEST(StringOps, CaseAndInsertEvery) {
  plat::String s("AbC-z");
  s.toLowerAscii();
  EXPECT_STREQ(s.get(), "abc-z");
  s.toUpperAscii();
  EXPECT_STREQ(s.get(), "ABC-Z");
  plat::String hex("0123456789");
  hex.insertEvery(':', 2);
  EXPECT_STREQ(hex.get(), "01:23:45:67:89");
  plat::String nullString;
  nullString.insertEvery(':', 2);
  EXPECT_TRUE(nullString.isNull());
  std::vector<plat::String> list;
  plat::appendUnique(list, "a");
  plat::appendUnique(list, "a");
  plat::appendUnique(list, nullptr);
  plat::appendUnique(list, nullptr);
  EXPECT_EQ(list.size(), 2u);
}

} // namespace
