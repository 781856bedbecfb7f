/*
 * Checks building and splitting against fixed texts, then feeds one's output to the other and
 * expects the original arguments back.
 */
#include "base/plat/cmdLine.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<std::string> split(const char* cmd) {
  std::vector<plat::String> out;
  plat::splitCmdLine(out, cmd);
  std::vector<std::string> words;
  for (const plat::String& s : out)
    words.push_back(s.str());
  return words;
}

TEST(CmdLine, Quoting) {
  struct Case {
    const char* arg;
    const char* expected;
  };
  for (Case c : {Case{"abc", "x abc"}, Case{"a b", "x \"a b\""}, Case{"say \"hi\"", "x \"say \\\"hi\\\"\""},
                 Case{"a b\\", "x \"a b\\\\\""}, Case{"", "x \"\""}, Case{"a\\b c", "x \"a\\b c\""}}) {
    plat::DString cmd;
    // The seed makes the separating blank part of each expected text.
    cmd.append("x");
    plat::appendCmdLineArg(cmd, c.arg);
    EXPECT_STREQ(cmd.str(), c.expected) << c.arg;
  }
  plat::DString first;
  plat::appendCmdLineArg(first, "abc");
  EXPECT_STREQ(first.str(), "abc");
}

TEST(CmdLine, Splitting) {
  using V = std::vector<std::string>;
  // The input is three backslashes, a quote and x: one pair gives a backslash, and the odd one
  // keeps the quote literal.
  EXPECT_EQ(split("\\\\\\\"x"), V{"\\\"x"});
  EXPECT_EQ(split("\\\\\"a b\""), V{"\\a b"});
  EXPECT_EQ(split("\\a"), V{"\\a"});
  EXPECT_EQ(split("a \"\" b"), (V{"a", "", "b"}));
  EXPECT_EQ(split("  a\tb  "), (V{"a", "b"}));
  // A newline does not separate arguments, although the builder quotes one that holds it.
  EXPECT_EQ(split("a\nb"), V{"a\nb"});
}

TEST(CmdLine, SplitUndoesQuoting) {
  const std::vector<std::vector<std::string>> lists = {
      {"plain", "two words", "", "tab\there", "q\"uote", "trailing\\", "\\\\\"", "\\", "a\\\\b c"},
      {"\"", "\"\"", " ", "x\\\"y"},
  };
  for (const auto& list : lists) {
    plat::DString cmd;
    // Joining several arguments would also reveal a quote left open, which swallows the next one.
    for (const std::string& arg : list)
      plat::appendCmdLineArg(cmd, arg.c_str());
    EXPECT_EQ(split(cmd.str()), list) << cmd.str();
  }
}

} // namespace
