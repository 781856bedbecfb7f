/*
 * Tests decoding, its refusals and encoding with small tables, then sends one text through both
 * directions to show that they undo each other.
 */
#include "base/plat/percentCoding.h"

#include <gtest/gtest.h>

#include "base/plat/Exception.h"

namespace plat {
namespace {

TEST(PercentCoding, Decode) {
  struct Case {
    const char* text;
    bool plusAsSpace;
    const char* expected;
  } cases[] = {
      {"a+b%2Fc", true, "a b/c"},
      {"a+b%2fc", false, "a+b/c"},
      {"%41%c3%A9", false, "A\xc3\xa9"},
      {"", false, ""},
  };
  // The first two rows differ in the flag: '+' turns into a blank only when asked. Hex digits of
  // either case give the same byte.
  for (const Case& c : cases)
    EXPECT_STREQ(percentDecode(c.text, c.plusAsSpace).buf, c.expected) << c.text;
  EXPECT_TRUE(percentDecode(nullptr, true).isNull());
}

TEST(PercentCoding, DecodeRefusesBadEscapesAndNul) {
  // Covers escapes cut short, a wrong digit in either place, and "%00", which is well formed but
  // refused for its NUL.
  for (const char* text : {"%2", "ab%", "%g0", "%0g", "x%00y"}) {
    try {
      percentDecode(text, false);
      ADD_FAILURE() << text;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.message, "Bad percent encoding") << text;
    }
  }
}

TEST(PercentCoding, Encode) {
  struct Case {
    const char* text;
    bool encodeNonAscii;
    const char* expected;
  } cases[] = {
      {"a b", false, "a%20b"},
      {"~", false, "%7E"},
      {"Az09*-._", false, "Az09*-._"},
      {"/:%+\x7f\x01", false, "%2F%3A%25%2B%7F%01"},
      {"\xc3\xa9", false, "\xc3\xa9"},
      {"\xc3\xa9", true, "%C3%A9"},
      {"", true, ""},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(percentEncode(c.text, c.encodeNonAscii).buf, c.expected) << c.text;
  EXPECT_TRUE(percentEncode(nullptr, true).isNull());
  // The text mixes a blank, a slash, a two-byte letter and '~', all of which the encoder must
  // escape here.
  EXPECT_STREQ(percentDecode(percentEncode("a b/\xc3\xa9~", true).buf, false).buf,
               "a b/\xc3\xa9~");
}

} // namespace
} // namespace plat
