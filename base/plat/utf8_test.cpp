/*
 * Checks UTF-8 decoding, repair, Latin-1 conversion, log escaping, wildcard matching, display
 * width and range snapping on short byte strings written as hex escapes. Most repair cases go
 * through repaired, which passes an explicit end, while the direct validity checks mostly rely on
 * the NUL.
 */
#include "base/plat/utf8.h"

#include <clocale>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string repaired(const std::string& bytes, int maxBytes = -1) {
  return plat::sanitiseUtf8(bytes.c_str(), bytes.c_str() + bytes.size(), maxBytes).str();
}

const std::string replacement = "\xef\xbf\xbd";

TEST(Utf8, InvalidSequencesBecomeOneReplacementEach) {
  // In order: overlong NUL, surrogate U+D800, noncharacters U+FDD0 and U+FFFE, 0x110000 just past
  // the range, a lone continuation byte, and U+1FFFF, the last code point of its plane.
  for (const char* bad : {"\xc0\x80", "\xed\xa0\x80", "\xef\xb7\x90", "\xef\xbf\xbe",
                          "\xf4\x90\x80\x80", "\x80", "\xf0\x9f\xbf\xbf"}) {
    EXPECT_FALSE(plat::isValidUtf8(bad)) << bad;
    EXPECT_EQ(repaired(bad), replacement);
  }
}

TEST(Utf8, ResynchronisesAtTheFirstByteNotAccepted) {
  // E2 announces three bytes; 82 is accepted, 'A' is not and stays as text. The literal is split
  // because "\x82A" would read as one longer hex escape.
  EXPECT_EQ(repaired("\xe2\x82" "A"), replacement + "A");
  // F8 is no valid lead and the four bytes after it are stray continuations, so each of the five
  // fails alone.
  EXPECT_EQ(repaired("\xf8\x88\x80\x80\x80"), replacement + replacement + replacement + replacement +
                                                  replacement);
}

TEST(Utf8, ValidTextIsKept) {
  // Includes U+FFFD itself, which is valid input, and U+10FFFD, the highest code point that is not
  // a noncharacter.
  std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\xf4\x8f\xbf\xbd";
  EXPECT_TRUE(plat::isValidUtf8(text.c_str()));
  EXPECT_EQ(repaired(text), text);
}

TEST(Utf8, EndPointerBoundsDecoding) {
  const char* euro = "\xe2\x82\xac";
  EXPECT_FALSE(plat::isValidUtf8(euro, euro + 2));
  EXPECT_TRUE(plat::isValidUtf8(euro, euro + 3));
}

TEST(Utf8, RepairNeverExceedsMaxBytes) {
  EXPECT_EQ(repaired("a\xc3\xa9\xe2\x82\xac", 4), "a\xc3\xa9");
  // The replacement takes three bytes, so a limit of 2 leaves nothing.
  EXPECT_EQ(repaired("\x80", 2), "");
}

TEST(Utf8, EncodeRejectsOutOfRange) {
  char buf[4];
  char* out = buf;
  // The throw comes before out is advanced, so the next call still writes from the start of buf
  // and the difference of 4 holds.
  EXPECT_THROW(plat::encodeUtf8Char(0x110000, &out), plat::Exception);
  plat::encodeUtf8Char(0x10FFFD, &out);
  EXPECT_EQ(out - buf, 4);
}

TEST(Utf8, Latin1BothWays) {
  int len = 0;
  // The third character, U+2603, has no Latin-1 form and becomes '?'.
  plat::String latin1 = plat::utf8ToLatin1("\xc3\xa9\xe2\x82\xac\xe2\x98\x83", -1, &len);
  EXPECT_EQ(std::string(latin1.get(), len), "\xe9\x80?");
  plat::String utf8 = plat::latin1ToUtf8("\x80\xe9", -1, &len);
  EXPECT_EQ(std::string(utf8.get(), len), "\xe2\x82\xac\xc3\xa9");
  EXPECT_STREQ(plat::utf8ToLatin1(nullptr, -1, &len).get(), "");
}

TEST(Utf8, EscapeForLog) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // E9 without its top bit is 0x69, 'i', hence "M-i"; FF leaves 0x7F, which takes the caret form.
  // The valid two-byte character in the last case passes unescaped.
  for (Case c : {Case{"a~b\tc", "a~~b~^Ic"}, Case{"line\n", "line~^J"}, Case{"\x7f", "~^?"},
                 Case{"\xe9", "~M-i"}, Case{"\xff", "~M^?"}, Case{"caf\xc3\xa9", "caf\xc3\xa9"}}) {
    EXPECT_STREQ(plat::escapeForLog(c.text, '~').get(), c.expected) << c.text;
  }
}

TEST(Utf8, WildcardMatch) {
  struct Case {
    const char* pattern;
    const char* text;
    bool caseSensitive;
    bool matches;
  };
  const std::string manyA(60, 'a');
  for (Case c : {Case{"*", "", true, true}, Case{"a*", "A", false, true},
                 Case{"a*", "A", true, false}, Case{"a*b", "ab", true, true},
                 Case{"a*b", "abc", true, false}, Case{"**", "x", true, true},
                 Case{"a", "ab", true, false}, Case{"Sock*Util", "SocketUtil", true, true},
                 Case{"ab*", "a", true, false}, Case{"*ab", "aab", true, true},
                 Case{"a*b*c", "abbbcbc", true, true}, Case{"*a*b*", "xAyBz", false, true},
                 Case{"*x*y", "xyxz", true, false},
                 // Many stars against a long text: each star is retried in linear time.
                 Case{"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", manyA.c_str(), true,
                      false}}) {
    EXPECT_EQ(plat::wildcardMatch(c.pattern, c.text, c.caseSensitive), c.matches)
        << c.pattern << " ~ " << c.text;
  }
  EXPECT_FALSE(plat::wildcardMatch(nullptr, "x", true));
}

TEST(Utf8, DisplayWidthAndRanges) {
  // Widths depend on LC_CTYPE, so a UTF-8 locale is set for these checks and "C" is put back for
  // the tests that follow.
  setlocale(LC_CTYPE, "C.UTF-8");
  EXPECT_EQ(plat::utf8DisplayWidth("a\xc3\xa9", nullptr), 2);
  EXPECT_EQ(plat::utf8DisplayWidth("\xe4\xb8\xad", nullptr), 2);  // a wide character
  EXPECT_EQ(plat::utf8DisplayWidth("ab\x80zz", nullptr), 2);       // stops at the bad byte
  setlocale(LC_CTYPE, "C");

  const char* text = "a\xe2\x82\xac" "b";
  // Position 2 lies inside the three-byte character at 1 to 3, so the range moves on to the 'b' at
  // 4.
  int pos = 2, len = 1;
  plat::utf8CharRange(text, &pos, &len);
  EXPECT_EQ(pos, 4);
  EXPECT_EQ(len, 1);
  pos = 0;
  len = 2;
  plat::utf8CharRange(text, &pos, &len);
  EXPECT_EQ(len, 4);

  // Starting at the 'b', the cursor passes two continuation bytes and stops on the lead at index
  // 1.
  const char* cursor = text + 4;
  plat::utf8StepBack(&cursor, text);
  EXPECT_EQ(cursor, text + 1);
}

TEST(Utf8, BadUtf8CarriesItsText) {
  plat::BadUtf8 e(plat::formatted, "Bad UTF-8 string for %s", "Log");
  EXPECT_STREQ(e.message, "Bad UTF-8 string for Log");
  EXPECT_STREQ(e.type, "");
}

} // namespace
