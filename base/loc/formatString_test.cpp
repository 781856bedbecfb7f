/*
 * Checks the placeholder formatter through a table of texts, argument lists and expected results,
 * then its error log, a text that lies in the output string, and null input. Args collects the
 * arguments of a case, and format links them, runs the formatter on a fresh string and returns a
 * copy of the result.
 */
#include "base/loc/formatString.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/LogCapture.h"

namespace {

using loc::FormatArg;

// An argument list in order, as the records callers keep on their stack; linked when used, since
// the records move with the vector.
struct Args {
  Args& s(const char* v) { return push(FormatArg(v)); }
  Args& d(int v) { return push(FormatArg(v)); }
  Args& u(unsigned v) { return push(FormatArg(v)); }
  Args& push(const FormatArg& a) {
    list.push_back(a);
    return *this;
  }
  // Sets the links anew on each call and ends them with null. The pointer holds until the next
  // push, which may move the records.
  const FormatArg* first() const {
    for (size_t i = 0; i < list.size(); ++i)
      list[i].next = i + 1 < list.size() ? &list[i + 1] : nullptr;
    return list.empty() ? nullptr : &list[0];
  }

  // Mutable because first() writes the links of a const Args, such as those in the case table.
  mutable std::vector<FormatArg> list;
};

std::string format(const char* text, const Args& args) {
  plat::DString out;
  loc::formatString(out, text, args.first());
  return out.str();
}

// Precision counts bytes but keeps characters whole: "\xc3\xa9" is one character of two bytes, so
// "%.2S" returns it complete, while after an "a" just one byte would be left and the character is
// dropped.
TEST(FormatString, FillsPlaceholdersAndDoublesBadOnes) {
  struct Case {
    const char* text;
    Args args;
    const char* expected;
  };
  const Case cases[] = {
      {"Bad argument '%S'.", Args().s("-x"), "Bad argument '-x'."},
      {"%1$S, %2$S", Args().s("one").s("two"), "one, two"},
      {"%2$S %1$S", Args().s("one").s("two"), "two one"},
      {"100%% sure", Args(), "100% sure"},
      {"no placeholders", Args().s("unused"), "no placeholders"},
      {"", Args(), ""},
      {"%D|%D", Args().d(-3), "-3|-3"},
      {"%D", Args().u(4000000000u), "4000000000"},
      {"%+D", Args().d(5), "+5"},
      {"%1$+D %+1$D", Args().d(5), "+5 +5"},
      {"%X", Args().u(255), "ff"},
      {"%.3S", Args().s("abcdef"), "abc"},
      {"%.2S", Args().s("\xc3\xa9xyz"), "\xc3\xa9"},
      {"%.2S", Args().s("a\xc3\xa9"), "a"},
      {"%.9S", Args().s("ab"), "ab"},
      {"%2$.1S%1$D", Args().d(7).s("xyz"), "x7"},
      // Bad placeholders: the '%' doubled, the rest copied as text.
      {"%S", Args(), "%%S"},
      {"%S", Args().s("a").s("b"), "%%S"},
      {"%S", Args().u(1), "%%S"},
      {"%.0S", Args().s("abc"), "%%.0S"},
      {"%+D", Args().u(5), "%%+D"},
      {"%+S", Args().s("a"), "%%+S"},
      {"%++D", Args().d(5), "%%++D"},
      {"%X", Args().d(255), "%%X"},
      {"%.3D", Args().d(1), "%%.3D"},
      {"%5S", Args().s("a"), "%%5S"},
      {"%3$S", Args().s("a").s("b"), "%%3$S"},
      {"%0$S", Args().s("a"), "%%0$S"},
      {"%d", Args().d(1), "%%d"},
      {"%s", Args().s("a"), "%%s"},
      {"%-S", Args().s("a"), "%%-S"},
      {"%99999999999$S", Args().s("a"), "%%99999999999$S"},
      {"tail %", Args(), "tail %%"},
      {"%Sa%S", Args(), "%%Sa%%S"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(format(c.text, c.args), c.expected) << c.text;
}

// A correct text with "%%" logs nothing. In the second text "%S" takes the string, and "%D" then
// finds that same sole argument of the wrong kind, so it alone is doubled. The log line shows the
// input as it was passed, not the result with its doubled '%'.
TEST(FormatString, BadPlaceholdersAreLoggedWithTheInputText) {
  testsupport::LogRouting routing("Localize:testlog:200");
  EXPECT_EQ(format("100%% sure", Args()), "100% sure");
  EXPECT_TRUE(testsupport::testLog().linesOf("Localize").empty());
  EXPECT_EQ(format("%S and %D", Args().s("a")), "a and %%D");
  EXPECT_EQ(testsupport::testLog().linesOf("Localize"),
            std::vector<std::string>{"0|Bad loc string for args - %S and %D"});
}

// The text is out's own buffer, so it must stay readable until the whole result is built; writing
// into out along the way would destroy the input.
TEST(FormatString, TextMayLieInTheOutputItself) {
  plat::DString out;
  out.append("value %S and more text to make the buffer grow");
  FormatArg arg("x");
  loc::formatString(out, out.str(), &arg);
  EXPECT_STREQ(out.str(), "value x and more text to make the buffer grow");
}

// A null text counts as an empty one and replaces the old content. A null string argument adds
// nothing between the brackets and is not treated as a bad placeholder.
TEST(FormatString, NullTextAndNullStringGiveEmptyText) {
  plat::DString out;
  out.append("old");
  loc::formatString(out, nullptr, nullptr);
  EXPECT_STREQ(out.str(), "");
  FormatArg arg(static_cast<const char*>(nullptr));
  EXPECT_STREQ(loc::formatString(out, "[%S]", &arg).str(), "[]");
}

} // namespace
