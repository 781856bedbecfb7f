/*
 * Checks name parsing, lookup order and the unknown-name error, in a fixture that gives the
 * environment known values before each test and restores HOME afterwards.
 */
#include "base/plat/expandVariables.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/plat/Exception.h"

namespace plat {
namespace {

class ExpandVariables : public testing::Test {
protected:
  void SetUp() override {
    const char* home = getenv("HOME");
    // Taken before setenv() replaces the value. An unset HOME is remembered as a null String,
    // which tells TearDown to unset it again.
    savedHome = home;
    setenv("HOME", "/root", 1);
    // The value is itself a reference, to show that inserted text stays as it is.
    setenv("QIV_TEST_REF", "$HOME", 1);
    unsetenv("QIV_TEST_UNSET");
  }
  void TearDown() override {
    if (savedHome.isNull())
      unsetenv("HOME");
    else
      setenv("HOME", savedHome.buf, 1);
    unsetenv("QIV_TEST_REF");
  }
  String savedHome;
};

TEST_F(ExpandVariables, FromTheEnvironment) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"$HOME/.qiv", "/root/.qiv"},
      {"${HOME}x", "/rootx"},
      {"$$HOME", "$HOME"},
      {"a$", "a"},
      {"$-x", "-x"},
      {"${}", "$"},
      {"${}${}", "$$"},
      {"${HOME", "/root"},
      {"x$HOME$HOME", "x/root/root"},
      {"$QIV_TEST_REF", "$HOME"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(expandVariables(c.text, nullptr, true, true).str(), c.expected) << c.text;
}

TEST_F(ExpandVariables, UnknownVariable) {
  // The plain, braced and unclosed forms must all report the same bare name.
  for (const char* text : {"a/$QIV_TEST_UNSET/b", "${QIV_TEST_UNSET}", "${QIV_TEST_UNSET"}) {
    try {
      expandVariables(text, nullptr, true, true);
      ADD_FAILURE() << text;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.message, "unknown environment variable: QIV_TEST_UNSET") << text;
    }
  }
  EXPECT_STREQ(expandVariables("a/$QIV_TEST_UNSET/b", nullptr, false, true).str(), "a//b");
}

TEST_F(ExpandVariables, MapComesBeforeTheEnvironment) {
  VariableMap vars;
  vars[String("HOME")] = String("/home/map");
  // A name may begin with a digit, and this value must come out unexpanded even though HOME is in
  // the map.
  vars[String("1st")] = String("${HOME}");
  vars[String("x y")] = String("spaced");
  EXPECT_STREQ(expandVariables("$HOME:$1st:${x y}", &vars, true, true).str(),
               "/home/map:${HOME}:spaced");
  // The underscore belongs to the name, so USER_X is looked up as a whole, found in no permitted
  // source and replaced by nothing.
  EXPECT_STREQ(expandVariables("$USER_X$HOME", &vars, false, false).str(), "/home/map");
  EXPECT_THROW(expandVariables("$PATH", &vars, true, false), Exception)
      << "the environment is not consulted";
}

} // namespace
} // namespace plat
