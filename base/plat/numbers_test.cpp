/*
 * Drives the four number kinds through tables of text, base and expected result. checkKind runs
 * each row twice, first through the cursor form and then through the whole-text form, and derives
 * the second expectation from the first. The last two tests cover what the tables leave out:
 * caller-chosen bounds and messages, the throwing cursor forms, and null input.
 */
#include "base/plat/numbers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace plat {
namespace {

// One text for a cursor form and its whole-text form. consumed is where the cursor stops;
// the whole-text form succeeds when the cursor form does and consumes everything.
template <typename T>
struct Case {
  const char* text;
  int base;
  bool ok;
  // Compared only for rows that succeed; a failing row must yield 0 whatever stands here.
  T value;
  int consumed;
};

template <typename T>
void checkKind(bool (*cursorForm)(T*, char**, int), std::function<T(const char*, int)> wholeForm,
               const char* wholeError, const std::vector<Case<T>>& cases) {
  for (const Case<T>& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" base " << c.base);
    // The cursor form wants a writable char pointer, so it works on a copy, and the cursor's
    // distance from the copy's start gives the consumed count.
    std::string text = c.text;
    char* cursor = text.data();
    // A start value other than 0 shows that a failed conversion really writes its 0.
    T value = 99;
    // An error left over from earlier code must neither make the conversion fail nor be lost. EDOM
    // serves because the conversions report overflow with ERANGE, so the two can't be confused.
    errno = EDOM;
    EXPECT_EQ(cursorForm(&value, &cursor, c.base), c.ok);
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(value, c.ok ? c.value : T(0));
    EXPECT_EQ(cursor - text.data(), c.consumed);

    // "+12x" stops after 3 of 4 characters, so its whole-text form must throw although the cursor
    // form succeeds.
    bool wholeOk = c.ok && c.consumed == static_cast<int>(text.size());
    errno = EDOM;
    try {
      T v = wholeForm(c.text, c.base);
      EXPECT_TRUE(wholeOk) << "whole text gave " << v;
      EXPECT_EQ(v, c.value);
    } catch (const BadNum& e) {
      EXPECT_FALSE(wholeOk) << "whole text failed";
      EXPECT_STREQ(e.message, wholeError);
      EXPECT_STREQ(e.type, "");
    }
    // Reached on both paths, so errno must also survive a throw.
    EXPECT_EQ(errno, EDOM);
  }
}

TEST(Numbers, Int) {
  // The explicit template argument fixes the parameter type, which selects the bool overload of
  // parseInt.  The rows on both sides of the int limits differ by one: 2147483647 passes and
  // 2147483648 fails, yet the cursor ends after the tenth digit in both. In base 16, "80000000" is
  // too large rather than a negative bit pattern.
  checkKind<int>(
      parseInt,
      [](const char* text, int base) { return parseIntInRange(text, base, nullptr, INT_MIN, INT_MAX); },
      "Failed to parse integer",
      {
          {"12", 10, true, 12, 2},
          {" 12", 10, true, 12, 3},
          {"12 ", 10, true, 12, 2},
          {"+12x", 10, true, 12, 3},
          {"2147483647", 10, true, INT_MAX, 10},
          {"-2147483648", 10, true, INT_MIN, 11},
          {"2147483648", 10, false, 0, 10},
          {"-2147483649", 10, false, 0, 11},
          {"99999999999999999999", 10, false, 0, 20},
          {"0x1F", 0, true, 31, 4},
          {"010", 0, true, 8, 3},
          {"0x1f", 16, true, 31, 4},
          {"7fffffff", 16, true, INT_MAX, 8},
          {"80000000", 16, false, 0, 8},
          {"", 10, false, 0, 0},
          {" ", 10, false, 0, 0},
          {"-", 10, false, 0, 0},
          {"x1", 10, false, 0, 0},
          {"12", 1, false, 0, 0},
      });
}

TEST(Numbers, UInt) {
  // "-1" and " -0" fail with the sign and digit already consumed, hence 2 and 3; even a negated
  // zero is refused.
  checkKind<unsigned>(
      parseUInt,
      [](const char* text, int base) { return parseUIntInRange(text, base, nullptr, 0, UINT_MAX); },
      "Failed to parse integer",
      {
          {"+7", 10, true, 7, 2},
          {"4294967295", 10, true, UINT_MAX, 10},
          {"4294967296", 10, false, 0, 10},
          {"-1", 10, false, 0, 2},
          {" -0", 10, false, 0, 3},
          {"FFFFFFFF", 16, true, UINT_MAX, 8},
          {"0x10", 16, true, 16, 4},
          {"0", 0, true, 0, 1},
          {"", 10, false, 0, 0},
      });
}

TEST(Numbers, S64) {
  // No narrower type follows here, so the values one past each limit fail through the library's
  // own range error.
  checkKind<int64_t>(
      parseS64, [](const char* text, int base) { return parseS64(text, base); },
      "Failed to parse S64 integer",
      {
          {"9223372036854775807", 10, true, INT64_MAX, 19},
          {"-9223372036854775808", 10, true, INT64_MIN, 20},
          {"9223372036854775808", 10, false, 0, 19},
          {"-9223372036854775809", 10, false, 0, 20},
          {"-5 ", 10, true, -5, 2},
          {"0x7fffffffffffffff", 0, true, INT64_MAX, 18},
          {"", 10, false, 0, 0},
      });
}

TEST(Numbers, U64) {
  // "12;" succeeds for the cursor form with 2 consumed, but its whole-text form must throw because
  // of the semicolon.
  checkKind<uint64_t>(
      parseU64, [](const char* text, int base) { return parseU64(text, base); },
      "Failed to parse U64 integer",
      {
          {"18446744073709551615", 10, true, UINT64_MAX, 20},
          {"18446744073709551616", 10, false, 0, 20},
          {"-1", 10, false, 0, 2},
          {"+1", 10, true, 1, 2},
          {"ffffffffffffffff", 16, true, UINT64_MAX, 16},
          {"12;", 10, true, 12, 2},
          {"", 10, false, 0, 0},
      });
}

TEST(Numbers, InRangeFormsCheckTheirBoundsAndErrorText) {
  EXPECT_EQ(parseIntInRange("4", 10, "bad", 0, 4), 4);
  EXPECT_EQ(parseIntInRange("-3", 10, "bad", -3, 4), -3);
  // The cast gives every list element the same type; a bare nullptr would stop the list's type
  // from being deduced. "5" and "-4" lie one outside the bounds, while "4 " has a good value and
  // fails for its trailing blank.
  for (const char* text : {"5", "-4", "4 ", static_cast<const char*>(nullptr)}) {
    try {
      parseIntInRange(text, 10, "Bad level", -3, 4);
      ADD_FAILURE() << (text ? text : "null");
    } catch (const BadNum& e) {
      EXPECT_STREQ(e.message, "Bad level");
    }
  }
  // The lower bound lies above INT_MAX, so this would fail if the value or the bounds passed
  // through a signed int.
  EXPECT_EQ(parseUIntInRange("80000000", 16, nullptr, 0x80000000u, UINT_MAX), 0x80000000u);
  EXPECT_THROW(parseUIntInRange("7fffffff", 16, nullptr, 0x80000000u, UINT_MAX), BadNum);
  // A bare nullptr would fit both the cursor and the text overload; the cast picks the text one.
  EXPECT_THROW(parseS64(static_cast<const char*>(nullptr), 10), BadNum);
  EXPECT_THROW(parseU64(static_cast<const char*>(nullptr), 10), BadNum);
}

TEST(Numbers, ThrowingCursorFormsAndNullCursors) {
  char text[] = "10 -20 30 40";
  char* cursor = text;
  // One cursor runs through four calls. Each stops at the blank after its number, and the next
  // call skips that blank as leading white space.
  EXPECT_EQ(parseInt(&cursor, 10), 10);
  EXPECT_EQ(parseS64(&cursor, 10), -20);
  EXPECT_EQ(parseUInt(&cursor, 10), 30u);
  EXPECT_EQ(parseU64(&cursor, 10), 40u);
  EXPECT_STREQ(cursor, "");

  struct Thrower {
    std::function<void(char**)> parse;
    const char* message;
  } throwers[] = {
      {[](char** c) { parseInt(c, 10); }, "Failed to parse integer"},
      {[](char** c) { parseUInt(c, 10); }, "Failed to parse integer"},
      {[](char** c) { parseS64(c, 10); }, "Failed to parse S64 integer"},
      {[](char** c) { parseU64(c, 10); }, "Failed to parse U64 integer"},
  };
  for (const Thrower& t : throwers) {
    char bad[] = "-x";
    char* at = bad;
    char* none = nullptr;
    // Three ways to fail: a text without digits, a cursor holding null, and no cursor at all. All
    // must give the message of the kind being parsed.
    for (char** c : {&at, &none, static_cast<char**>(nullptr)}) {
      try {
        t.parse(c);
        ADD_FAILURE() << t.message;
      } catch (const BadNum& e) {
        EXPECT_STREQ(e.message, t.message);
      }
    }
  }
  // Starts at 5 so that the 0 expected below must have been written by the failing call.
  int value = 5;
  EXPECT_FALSE(parseInt(&value, nullptr, 10));
  EXPECT_EQ(value, 0);
}

} // namespace
} // namespace plat
