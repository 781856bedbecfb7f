/*
 * Checks the string's text together with its public buf and capacity, since the growth rule and
 * the null state before the first store are part of what callers can observe. Several tests run a
 * table of cases on a fresh string each, often with a leading marker character that shows the old
 * text survives. Others pass pointers into the string's own buffer, with sizes chosen to force a
 * reallocation during the call.
 */
#include "base/plat/DString.h"

#include <gtest/gtest.h>

#include <string>

#include "base/plat/Exception.h"

namespace plat {
namespace {

TEST(DString, CapacityIsPowerOfTwoOfAtLeastEight) {
  DString s;
  EXPECT_EQ(s.buf, nullptr);
  EXPECT_EQ(s.capacity, 0);
  s.reserve(0);
  EXPECT_EQ(s.buf, nullptr);
  s.append("a");
  EXPECT_EQ(s.capacity, 8);
  s.append("bcdefg");
  EXPECT_EQ(s.capacity, 8) << "7 bytes of text and the terminator fit";
  // Eight letters and the terminator need 9 bytes, one more than the buffer has.
  s.append("h");
  EXPECT_EQ(s.capacity, 16);
  s.reserve(17);
  EXPECT_EQ(s.capacity, 32);
  EXPECT_STREQ(s.buf, "abcdefgh");
  s.reserve(5);
  EXPECT_EQ(s.capacity, 32) << "never shrinks";
}

TEST(DString, AppendStopsAtLengthOrNul) {
  DString s;
  s.append(nullptr);
  EXPECT_EQ(s.buf, nullptr);
  // A length of 0 still asks grow for the terminator's byte, unlike the null pointer above.
  s.append("xy", 0);
  ASSERT_NE(s.buf, nullptr) << "an empty append still makes the buffer";
  EXPECT_EQ(s.capacity, 8);
  EXPECT_STREQ(s.buf, "");
  // Covers a limit beyond the NUL, a limit that cuts the source short, and no limit.
  s.append("ab", 3).append("cdef", 2).append("gh", -1);
  EXPECT_STREQ(s.buf, "abcdgh");
  EXPECT_EQ(s.length(), 6);
}

TEST(DString, AppendOfItsOwnTextSurvivesGrowth) {
  DString s;
  s.append("abcdefg");
  // 7 + 7 + 1 = 15 bytes do not fit in 8, so the source lies in the buffer being replaced.
  s.append(s.buf);
  EXPECT_STREQ(s.buf, "abcdefgabcdefg");
  // Grows again, as 14 + 2 + 1 = 17 bytes exceed 16, this time from the middle of the text.
  s.append(s.buf + 10, 2);
  EXPECT_STREQ(s.buf, "abcdefgabcdefgde");
}

TEST(DString, FormatGrowsOnceForLongOutput) {
  std::string arg(100, 'z');
  DString s;
  s.append("ab");
  // The first guess asks for 2 + 2 + 1 = 5 bytes, which fit in 8. The formatter then reports 100,
  // and 2 + 100 + 1 = 103 bytes round up to 128.
  s.appendFormat("%s", arg.c_str());
  EXPECT_EQ(s.capacity, 128);
  EXPECT_EQ(std::string(s.buf), "ab" + arg);
  s.appendFormat("-%d-%s", 42, "x");
  EXPECT_EQ(std::string(s.buf), "ab" + arg + "-42-x");

  DString built("%s=%d", "n", -3);
  EXPECT_STREQ(built.buf, "n=-3");
}

TEST(DString, FormatStringIsNeverNull) {
  // An empty result must still be a real, empty text rather than a null one.
  String empty = formatString("%s", "");
  ASSERT_FALSE(empty.isNull());
  EXPECT_STREQ(empty.buf, "");
  EXPECT_STREQ(formatString("/proc/%ld/status", 42L).buf, "/proc/42/status");
}

// The cases cover encodings of one, two, three and four bytes; the one-byte form takes the memset
// path. A count of 0 or less must leave just the marker.
TEST(DString, AppendCodePoint) {
  struct Case {
    unsigned codePoint;
    int count;
    const char* expected;
  } cases[] = {
      {'A', 3, "AAA"},
      {'A', 0, ""},
      {'A', -2, ""},
      {0xE9, 2, "\xc3\xa9\xc3\xa9"},
      {0x20AC, 1, "\xe2\x82\xac"},
      {0x10FFFD, 1, "\xf4\x8f\xbf\xbd"},
  };
  for (const Case& c : cases) {
    DString s;
    s.append("<");
    s.appendCodePoint(c.codePoint, c.count);
    EXPECT_EQ(std::string(s.buf), std::string("<") + c.expected) << c.codePoint << " x" << c.count;
  }
}

TEST(DString, AppendCodePointAboveUnicodeThrowsAndKeepsText) {
  // The first value is the lowest one above the Unicode range, the second the largest a 32-bit
  // unsigned can hold.
  for (unsigned codePoint : {0x110000u, 0xFFFFFFFFu}) {
    DString s;
    s.append("keep");
    try {
      s.appendCodePoint(codePoint, 1);
      ADD_FAILURE() << codePoint;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.message, "Unicode out of range");
    }
    EXPECT_STREQ(s.buf, "keep");
  }
}

// "aaa" shows that matches do not overlap: the first two letters become b and the search resumes
// at the third. "xx" shows that inserted text is not searched again.
TEST(DString, AppendReplacing) {
  struct Case {
    const char* text;
    const char* find;
    const char* replacement;
    const char* expected;
  } cases[] = {
      {"aaa", "aa", "b", "ba"},
      {"a.b.c", ".", nullptr, "abc"},
      {"a.b.c", ".", "::", "a::b::c"},
      {"none", "x", "y", "none"},
      {"", "x", "y", ""},
      {"xx", "x", "xx", "xxxx"},
  };
  for (const Case& c : cases) {
    DString s;
    s.append(">");
    s.appendReplacing(c.text, c.find, c.replacement);
    EXPECT_EQ(std::string(s.buf), std::string(">") + c.expected) << c.text;
  }
  DString s;
  s.appendReplacing(nullptr, "x", "y");
  EXPECT_EQ(s.buf, nullptr);
}

// A null find counts as length 0, so it fails the same assertion as an empty one. The death test
// runs each statement in a child process and looks for findLen in its error output.
TEST(DStringDeathTest, EmptyFindIsFatal) {
  DString s;
  EXPECT_DEATH(s.appendReplacing("abc", "", "x"), "findLen");
  EXPECT_DEATH(s.appendReplacing("abc", nullptr, "x"), "findLen");
}

TEST(DString, ReplaceAllKeepsCapacity) {
  DString s;
  s.append("a-b-c");
  // The result has 7 bytes, so with its terminator it just fits the 8 it started with.
  s.replaceAll("-", "--");
  EXPECT_STREQ(s.buf, "a--b--c");
  EXPECT_EQ(s.capacity, 8);
  // 16 bytes of text and the terminator need 17, hence 32.
  s.replaceAll("b", "0123456789");
  EXPECT_STREQ(s.buf, "a--0123456789--c");
  EXPECT_EQ(s.capacity, 32);

  DString empty;
  empty.replaceAll("x", "y");
  EXPECT_EQ(empty.buf, nullptr);
}

// The first two cases insert at either end, and a null s deletes the range. The last three ranges
// are negative, reversed or past the end, and must change nothing.
TEST(DString, Replace) {
  struct Case {
    int start, end;
    const char* s;
    int len;
    const char* expected;
  } cases[] = {
      {0, 0, "<", -1, "<hello"},
      {5, 5, ">", -1, "hello>"},
      {1, 4, "ipp", -1, "hippo"},
      {1, 4, nullptr, -1, "ho"},
      {0, 5, "0123456789", 4, "0123"},
      {1, 2, "EEE", 9, "hEEEllo"},
      {-1, 2, "x", -1, "hello"},
      {3, 2, "x", -1, "hello"},
      {2, 6, "x", -1, "hello"},
  };
  for (const Case& c : cases) {
    DString s;
    s.append("hello");
    s.replace(c.start, c.end, c.s, c.len);
    EXPECT_STREQ(s.buf, c.expected) << c.start << "," << c.end;
  }
}

TEST(DString, ReplaceWithPartOfItsOwnText) {
  DString s;
  s.append("abcdef");
  // The source "cdef" is in the tail that has to move, and the 11 bytes needed also force a new
  // buffer.
  s.replace(0, 0, s.buf + 2, 4);
  EXPECT_STREQ(s.buf, "cdefabcdef");
}

TEST(DString, RepairUtf8) {
  DString valid;
  valid.append("caf\xc3\xa9");
  EXPECT_FALSE(valid.repairUtf8());
  EXPECT_EQ(valid.capacity, 8);

  DString bad;
  // The literal is split because b is a hex digit and would otherwise be read as part of the
  // escape.
  bad.append("a\xff" "b");
  EXPECT_TRUE(bad.repairUtf8());
  EXPECT_STREQ(bad.buf, "a\xef\xbf\xbd" "b");
  EXPECT_EQ(bad.capacity, 6) << "exactly the repaired text and its terminator";
  // The exact size holds only until the next growth, which needs 7 bytes and returns to powers of
  // two.
  bad.append("c");
  EXPECT_EQ(bad.capacity, 8);
  EXPECT_STREQ(bad.buf, "a\xef\xbf\xbd" "bc");
}

// Blanks at a wrap are replaced by the break and the indent, while blanks within a line or at the
// start of a source line are kept.
TEST(DString, WordWrap) {
  struct Case {
    const char* text;
    int width, indent;
    const char* expected;
  } cases[] = {
      {"aaa bbb ccc", 7, 2, "aaa bbb\n  ccc"},
      {"  aaa bbb", 20, 0, "  aaa bbb"},
      {"   ", 5, 0, ""},
      {"", 5, 0, ""},
      {"aaa\n\nbbb", 10, 0, "aaa\n\nbbb"},
      {"aaa   ", 10, 0, "aaa"},
      {"a verylongword b", 5, 1, "a\n verylongword\n b"},
      {"aa  bb cc", 6, 0, "aa  bb\ncc"},
      {"aa bb\n  cc dd", 5, 3, "aa bb\n  cc\n   dd"},
      // Display columns, not bytes: each e-acute takes one column.
      {"\xc3\xa9\xc3\xa9 ab", 5, 0, "\xc3\xa9\xc3\xa9 ab"},
      {"\xc3\xa9\xc3\xa9 ab", 4, 0, "\xc3\xa9\xc3\xa9\nab"},
  };
  for (const Case& c : cases) {
    DString s;
    s.append(c.text);
    s.wordWrap(c.width, c.indent);
    EXPECT_STREQ(s.buf, c.expected) << '"' << c.text << "\" width " << c.width;
    // Holds for empty results too, where the capacity is 1.
    EXPECT_EQ(s.capacity, s.length() + 1);
  }
  DString none;
  none.wordWrap(10, 2);
  EXPECT_EQ(none.buf, nullptr);
}

TEST(DString, CopyMoveAndRelease) {
  DString a;
  a.append("text");
  DString b(a);
  // Must write to b's own buffer; a shared one would change a as well.
  b.append("!");
  EXPECT_STREQ(a.buf, "text");
  EXPECT_STREQ(b.buf, "text!");
  DString c(std::move(b));
  EXPECT_EQ(b.buf, nullptr);
  EXPECT_EQ(b.capacity, 0);
  a = c;
  EXPECT_STREQ(a.buf, "text!");
  String owned = String::adopt(a.release());
  EXPECT_STREQ(owned.buf, "text!");
  EXPECT_EQ(a.buf, nullptr);
  EXPECT_EQ(a.capacity, 0);
}

} // namespace
} // namespace plat
