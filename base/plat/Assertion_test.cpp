/*
 * Checks how assertion messages are built and what the fatal path leaves on stderr before it
 * aborts. Message tests work on AssertionFail objects in this process, while the fatal ones run in
 * death test children, so that hooks, log settings and counters changed there do not reach other
 * tests.
 */
#include "base/plat/Assertion.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/plat/LogDest.h"
#include "base/plat/LogSrc.h"

namespace {

struct Base {
  virtual ~Base() = default;
};
struct Derived : Base {};
struct Other : Base {};

TEST(Assertion, MessageNamesExpressionUnitAndLine) {
  plat::AssertionFail a("x > 0", "base/plat/DString", 42);
  EXPECT_STREQ(a.message, "Assertion 'x > 0' failed at base/plat/DString:42");
  EXPECT_STREQ(a.type, "AssertionFail");
  a.appendMessage("rect %s outside pb %s", "a", "b");
  EXPECT_STREQ(a.message, "Assertion 'x > 0' failed at base/plat/DString:42: rect a outside pb b");
}

TEST(Assertion, AppendMessageOnAFullMessageChangesNothing) {
  std::string longExpr(300, 'e');
  plat::AssertionFail a(longExpr.c_str(), "f", 1);
  // The 300 characters overrun the message buffer, which keeps 255 and a terminator, so the later
  // append finds no room even for its ": ".
  ASSERT_EQ(strlen(a.message), 255u);
  std::string before = a.message;
  a.appendMessage("%s", "more");
  EXPECT_EQ(before, a.message);
}

TEST(Assertion, SourceUnitIsRelativeAndWithoutExtension) {
  try {
    PLAT_ASSERT_THROW(1 == 2);
    FAIL() << "no exception";
  } catch (const plat::AssertionFail& a) {
    EXPECT_STREQ(a.expr, "1 == 2");
    EXPECT_STREQ(a.file, "base/plat/Assertion_test");
  }
}

TEST(AssertionDeathTest, FatalAssertionPrintsAndAborts) {
  EXPECT_DEATH(PLAT_ASSERT(sizeof(int) == 1),
               "Assertion 'sizeof\\(int\\) == 1' failed at base/plat/Assertion_test:[0-9]+");
  EXPECT_DEATH(PLAT_FAIL("Bad X server scanline pad %d", 7),
               "Assertion '0' failed at .*: Bad X server scanline pad 7");
}

// Shows on stderr what reaches it, so that a death test can see the handler's log line.
struct StderrDest : plat::LogDest {
  StderrDest() : plat::LogDest("assertstderr") {}
  void write(int level, const char* logName, const char* text) override {
    fprintf(stderr, "logged %d %s: %s\n", level, logName, text);
  }
};

TEST(AssertionDeathTest, FailureIsLoggedOnTheAssertionSource) {
  // The pattern starts with "logged 0", which only StderrDest prints, so the plain stderr copy of
  // the message cannot satisfy it.
  EXPECT_DEATH(
      {
        StderrDest dest;
        plat::setLogSpecOverride("Assertion:assertstderr:0");
        plat::finishEarlyLogging();
        PLAT_FAIL("detail %d", 5);
      },
      "logged 0 Assertion: Assertion '0' failed at base/plat/Assertion_test:[0-9]+: detail 5");
}

int flushes = 0;

TEST(AssertionDeathTest, FlushHookRunsOnceAndASecondFailureAbortsSilently) {
  // The hook fails while the first failure is being handled. The pattern ends right after "flush
  // 1", so a printed "second" or another flush would break the match.
  EXPECT_DEATH(
      {
        plat::setAssertionFlushHook([] {
          ++flushes;
          fprintf(stderr, "flush %d\n", flushes);
          PLAT_FAIL("second");  // fails while the first is being handled
        });
        PLAT_FAIL("first");
      },
      "first\nflush 1\n$");
}

TEST(AssertionDeathTest, CheckedCast) {
  Derived d;
  Base* b = &d;
  EXPECT_EQ(plat::checkedCast<Derived*>(b), &d);
  Other o;
  Base* other = &o;
  // Other shares the base but is not a Derived, so dynamic_cast gives null and the assertion on t
  // fails.
  EXPECT_DEATH(plat::checkedCast<Derived*>(other), "Assertion 't' failed at .*is null");
}

} // namespace
