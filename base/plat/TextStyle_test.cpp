/*
 * Compares the CSS of a TextStyle and the HTML fragments of the DString methods with exact
 * expected texts. The tests are tables or single styles without shared state, so a change to the
 * order, spacing or punctuation of the output shows up here.
 */
#include "base/plat/TextStyle.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace plat {
namespace {

std::string css(const TextStyle& style) {
  // appendCss adds to what is already there, so each call starts with an empty string.
  DString out;
  style.appendCss(out);
  return out.str();
}

TEST(TextStyle, SizeIsAPercentageRoundedHalfAwayFromZero) {
  // Size 1 gives (100 + 60) / 120 = 1, and size 0 gives 60 / 120 = 0. The largest int checks that
  // the multiplication by 100 does not overflow: 214748364760 / 120 = 1789569706.
  struct Case {
    int size;
    const char* percent;
  } cases[] = {
      {120, "100"}, {150, "125"}, {100, "83"}, {0, "0"},     {1, "1"},
      {-1, "-1"},   {-150, "-125"}, {-100, "-83"}, {2147483647, "1789569706"},
  };
  for (const Case& c : cases) {
    TextStyle style;
    style.size = c.size;
    EXPECT_EQ(css(style), std::string("font-size:") + c.percent + "%;font-weight:400;") << c.size;
  }
}

TEST(TextStyle, DeclarationsFollowTheSetFields) {
  TextStyle style;
  EXPECT_TRUE(style.isDefault());
  // The flags are separate bits and can be combined; each adds its own declaration.
  style.flags = TextStyle::Italic | TextStyle::Underline;
  style.weight = 700;
  style.colour = "red";
  style.background = "#fff";
  EXPECT_FALSE(style.isDefault());
  // The order is fixed: size, weight, italic, underline, colour, background. The size appears as
  // 100% even though it was left at its default.
  EXPECT_EQ(css(style),
            "font-size:100%;font-weight:700;font-style:italic;text-decoration:underline;"
            "color:red;background-color:#fff;");
}

TEST(RichText, Fragments) {
  // The lambdas below capture these styles by reference, so they have to be declared ahead of the
  // table and outlive it.
  TextStyle italic;
  italic.flags = TextStyle::Italic;
  TextStyle big;
  big.size = 150;
  // The rows pair plain and markup input: appendStyled keeps "<i>" as it is, while
  // appendStyledEscaped turns "a>b" into "a&gt;b". They also cover an invalid UTF-8 byte, which
  // becomes U+FFFD, an alignment out of range, and a link without text. std::function is needed
  // since lambdas with captures do not convert to function pointers.
  struct Case {
    std::function<void(DString&)> append;
    const char* expected;
  } cases[] = {
      {[](DString& s) { s.appendEscaped("a<b\xff"); }, "a&lt;b\xef\xbf\xbd"},
      {[](DString& s) { s.appendEscaped(nullptr); }, ""},
      {[](DString& s) { s.appendDivOpen(0, nullptr); }, "<div style=\"text-align:left\">"},
      {[](DString& s) { s.appendDivOpen(1, nullptr); }, "<div style=\"text-align:center\">"},
      {[](DString& s) { s.appendDivOpen(2, nullptr); }, "<div style=\"text-align:right\">"},
      {[&](DString& s) { s.appendDivOpen(7, &big); },
       "<div style=\"text-align:justify;font-size:125%;font-weight:400;\">"},
      {[](DString& s) { s.appendLink("a&b", "http://x/?a=1&b=2", "blue"); },
       "<a href=\"http://x/?a=1&amp;b=2\" style=\"color:blue\">a&amp;b</a>"},
      {[](DString& s) { s.appendLink(nullptr, "http://x/\"", nullptr); },
       "<a href=\"http://x/&quot;\">http://x/&quot;</a>"},
      {[](DString& s) { s.appendLink("t", "u", TextStyle()); },
       "<a href=\"u\" style=\"font-size:100%;font-weight:400;\">t</a>"},
      {[](DString& s) { s.appendStyled("<i>x</i>", TextStyle()); }, "<i>x</i>"},
      {[&](DString& s) { s.appendStyled("<i>x</i>", italic); },
       "<span style=\"font-size:100%;font-weight:400;font-style:italic;\"><i>x</i></span>"},
      {[&](DString& s) { s.appendStyledEscaped("a>b", italic); },
       "<span style=\"font-size:100%;font-weight:400;font-style:italic;\">a&gt;b</span>"},
      {[](DString& s) { s.appendStyled("x", nullptr, 120); }, "x"},
      {[](DString& s) { s.appendStyled("x", "red", 120); },
       "<span style=\"font-size:100%;font-weight:400;color:red;\">x</span>"},
      {[](DString& s) { s.appendStyledEscaped("<", nullptr, 100); },
       "<span style=\"font-size:83%;font-weight:400;\">&lt;</span>"},
      {[](DString& s) { s.appendBold("a&b", nullptr, 120); }, "<b>a&amp;b</b>"},
      {[](DString& s) { s.appendBold("x", "red", 150); },
       "<span style=\"font-size:125%;font-weight:400;color:red;\"><b>x</b></span>"},
  };
  for (const Case& c : cases) {
    // A fresh string for each row keeps the fragments from running together.
    DString s;
    c.append(s);
    EXPECT_STREQ(s.str(), c.expected);
  }
}

} // namespace
} // namespace plat
