/*
 * Checks the escaped text case by case with one shared escaper, then the reuse and growth of its
 * buffer.
 */
#include "base/xml/TextEscaper.h"

#include <gtest/gtest.h>

#include <string>

namespace xml {
namespace {

// Control characters pass unchanged, an existing entity is escaped again, and the invalid byte FF
// becomes U+FFFD before escaping.
TEST(TextEscaper, Escape) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"a<b & c>d", "a&lt;b &amp; c&gt;d"},
      {"say \"hi\" 'there'", "say &quot;hi&quot; &apos;there&apos;"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"tab\tline\nend\x01", "tab\tline\nend\x01"},
      {"a\xff<", "a\xef\xbf\xbd&lt;"},
      {"&amp;", "&amp;amp;"},
      {"", ""},
  };
  TextEscaper escaper;
  for (const Case& c : cases)
    EXPECT_STREQ(escaper.escape(c.text), c.expected) << c.text;
  const char* null = escaper.escape(nullptr);
  ASSERT_NE(null, nullptr);
  EXPECT_STREQ(null, "");
}

// 100 '<' become 400 bytes, so the 7 of "a&amp;b" fit and the pointer must stay the same; 800
// bytes then force a larger buffer.
TEST(TextEscaper, ReusesItsBufferForShorterResults) {
  TextEscaper escaper;
  std::string longText(100, '<');
  const char* first = escaper.escape(longText.c_str());
  EXPECT_EQ(std::string(first).size(), 400u);
  const char* second = escaper.escape("a&b");
  EXPECT_EQ(second, first);
  EXPECT_STREQ(second, "a&amp;b");
  std::string longer(200, '>');
  EXPECT_EQ(std::string(escaper.escape(longer.c_str())).size(), 800u);
}

} // namespace
} // namespace xml
