/*
 * Checks the time conversions, calendar fields, clocks, sleeping and time texts of namespace plat.
 * Most tests walk a table of cases and print the failing input, while two compare results for many
 * values: the calendar arithmetic against gmtime_r, and ISO texts against their own round trip.
 * Expected values are often built with makeTime, so its own test pins it to fixed constants and to
 * the ends of the int64 range. The zone test and the signal test change process-wide state and put
 * it back before they end.
 */
#include "base/plat/time.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>

#include <climits>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "base/plat/DString.h"
#include "base/plat/Exception.h"

namespace plat {
namespace {

// Holds calendar numbers as people write them, with the full year and month 1-12, while wday keeps
// 0 for Sunday and yday counts from 0. The equality and stream operators let one gtest assertion
// compare and print a whole date.
struct Fields {
  int year, month, day, hour, minute, second, wday, yday;
  bool operator==(const Fields& o) const {
    return year == o.year && month == o.month && day == o.day && hour == o.hour &&
           minute == o.minute && second == o.second && wday == o.wday && yday == o.yday;
  }
};

std::ostream& operator<<(std::ostream& out, const Fields& f) {
  return out << f.year << "-" << f.month << "-" << f.day << " " << f.hour << ":" << f.minute << ":"
             << f.second << " wday " << f.wday << " yday " << f.yday;
}

// Undoes the offsets of struct tm: tm_year 124 with tm_mon 2 becomes year 2024, month 3.
Fields fieldsOf(const struct tm& tm) {
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
          tm.tm_min,         tm.tm_sec,     tm.tm_wday, tm.tm_yday};
}

Fields utcFields(int64_t t) {
  struct tm tm;
  timeToUtcTm(&tm, t);
  return fieldsOf(tm);
}

void expectFields(const Fields& want, int64_t t) {
  EXPECT_EQ(want, utcFields(t)) << t;
}

TEST(Time, UtcFieldsAroundTheEpochs) {
  expectFields({1601, 1, 1, 0, 0, 0, 1, 0}, 0);
  // One tick before zero must floor into the previous second, not truncate toward zero. The day is
  // then the last of 1600, a leap year, hence yday 365 and not 364.
  expectFields({1600, 12, 31, 23, 59, 59, 0, 365}, -1);
  expectFields({1970, 1, 1, 0, 0, 0, 4, 0}, unixEpochTime);
  expectFields({2000, 12, 31, 23, 59, 59, 0, 365}, makeTime(2001, 1, 1, 0, 0, 0) - 1);
  expectFields({2000, 2, 29, 12, 0, 0, 2, 59}, makeTime(2000, 2, 29, 12, 0, 0));
  expectFields({1600, 2, 29, 0, 0, 0, 2, 59}, makeTime(1600, 2, 29, 0, 0, 0));
  struct tm tm;
  timeToUtcTm(&tm, 0);
  EXPECT_EQ(0, tm.tm_isdst);
  EXPECT_EQ(0, tm.tm_gmtoff);
  EXPECT_STREQ("UTC", tm.tm_zone);
}

// glibc's gmtime_r is an independent reference for the calendar arithmetic, over the whole range
// of time values (years -27627 to 30828) and day by day over four centuries, both ways.
TEST(Time, UtcFieldsAgreeWithTheSystemOverTheWholeRange) {
  std::mt19937_64 random(1601);
  // The fixed seed makes a failing value come up again on the next run. The listed values add both
  // ends of the range and both sides of tick 0, which random draws would hardly hit.
  std::vector<int64_t> values = {INT64_MIN, INT64_MAX, 0, -1, unixEpochTime, -ticksPerDay};
  for (int i = 0; i < 20000; ++i)
    values.push_back(static_cast<int64_t>(random()));
  // Every day from 1598 to 2402, so each leap-day rule and cycle end comes up.
  for (int64_t day = -1100; day < 293000; ++day)
    values.push_back(day * ticksPerDay + (day * 7919 % 86400) * ticksPerSecond);
  for (int64_t t : values) {
    // Floor division by hand, as C++ division truncates toward zero: for t = -1 the quotient is 0
    // and the remainder -1, so the second is -1.
    int64_t seconds = t / ticksPerSecond - (t % ticksPerSecond < 0 ? 1 : 0);
    time_t unixSeconds = seconds - unixEpochSeconds;
    struct tm want, got;
    ASSERT_NE(nullptr, gmtime_r(&unixSeconds, &want)) << t;
    timeToUtcTm(&got, t);
    ASSERT_EQ(fieldsOf(want), fieldsOf(got)) << t;
    EXPECT_EQ(seconds, tmToSeconds(got)) << t;
    // The floored second of INT64_MIN is -922337203686, and multiplied by 10000000 it no longer
    // fits in int64. The 128-bit product finds this without signed overflow, and makeTime would
    // have to return false here.
    if (__int128(seconds) * ticksPerSecond < INT64_MIN)
      continue; // the whole second of INT64_MIN lies below the range
    int64_t back;
    ASSERT_TRUE(makeTime(&back, got.tm_year + 1900, got.tm_mon + 1, got.tm_mday, got.tm_hour,
                         got.tm_min, got.tm_sec))
        << t;
    // The fields hold whole seconds only, so the way back gives t with its fraction floored away,
    // not t itself.
    EXPECT_EQ(seconds * ticksPerSecond, back) << t;
  }
}

TEST(Time, ConversionsFromTheSystemSaturate) {
  EXPECT_EQ(116444736000000000, timeFromUnixSeconds(0));
  EXPECT_EQ(INT64_MAX, timeFromUnixSeconds(INT64_MAX));
  EXPECT_EQ(INT64_MIN, timeFromUnixSeconds(INT64_MIN));
  EXPECT_EQ(0, timeFromUnixSeconds(-unixEpochSeconds));
  // One microsecond is 10 ticks, and the 5 added here make 15.
  EXPECT_EQ(unixEpochTime + 15, timeFromTimeval(0, 1) + 5);
  EXPECT_EQ(INT64_MAX, timeFromTimeval(0, INT64_MAX));
  EXPECT_EQ(INT64_MIN, timeFromTimeval(INT64_MIN, -1));
  // 1299 ns are 12 whole ticks of 100 ns; the remaining 99 ns are dropped.
  EXPECT_EQ(unixEpochTime + 12, timeFromTimespec(0, 1299));
  EXPECT_EQ(INT64_MAX, timeFromTimespec(INT64_MAX / 2, 0));

  // Both parts come from floor division, so microseconds stay within 0 to 999999 even before 1970:
  // one tick before the epoch is second -1 plus 999999. INT64_MIN lies 5224192 ticks above its
  // floored second, which gives 522419 microseconds.
  struct Case {
    int64_t t;
    long seconds, microseconds;
  } cases[] = {
      {unixEpochTime, 0, 0},
      {unixEpochTime + 15, 0, 1},
      {unixEpochTime - 1, -1, 999999},
      {0, -unixEpochSeconds, 0},
      {INT64_MIN, -922337203686 - unixEpochSeconds, 522419},
  };
  for (const Case& c : cases) {
    struct timeval tv = timeToTimeval(c.t);
    EXPECT_EQ(c.seconds, tv.tv_sec) << c.t;
    EXPECT_EQ(c.microseconds, tv.tv_usec) << c.t;
  }
}

TEST(Time, MakeTimeChecksDatesAndRange) {
  // The last four rows sit at the ends of int64. INT64_MAX falls 0.4775807 s after 02:48:05, so
  // second 5 fits and second 6 does not; INT64_MIN falls inside second 54, so 55 is the first
  // whole second that fits. Years of plus and minus 1000000 pass the year limit but still fail, as
  // their values overflow.
  struct Case {
    int year, month, day, hour, minute, second;
    bool ok;
  } cases[] = {
      {2000, 2, 29, 0, 0, 0, true},      {1900, 2, 29, 0, 0, 0, false},
      {2023, 2, 29, 0, 0, 0, false},     {2024, 2, 29, 0, 0, 0, true},
      {2024, 4, 31, 0, 0, 0, false},     {2024, 12, 31, 23, 59, 60, true},
      {2024, 0, 1, 0, 0, 0, false},      {2024, 13, 1, 0, 0, 0, false},
      {2024, 1, 0, 0, 0, 0, false},      {2024, 1, 1, 24, 0, 0, false},
      {2024, 1, 1, -1, 0, 0, false},     {2024, 1, 1, 0, 60, 0, false},
      {2024, 1, 1, 0, -1, 0, false},     {2024, 1, 1, 0, 0, 61, false},
      {2024, 1, 1, 0, 0, -1, false},     {-1000000, 1, 1, 0, 0, 0, false},
      {1000000, 1, 1, 0, 0, 0, false},   {30828, 9, 14, 2, 48, 5, true},
      {30828, 9, 14, 2, 48, 6, false},   {-27627, 4, 19, 21, 11, 54, false},
      {-27627, 4, 19, 21, 11, 55, true},
  };
  for (const Case& c : cases) {
    int64_t t = 42;
    EXPECT_EQ(c.ok, makeTime(&t, c.year, c.month, c.day, c.hour, c.minute, c.second))
        << c.year << "-" << c.month << "-" << c.day << " " << c.hour << ":" << c.minute << ":"
        << c.second;
  }
  // A leap second carries through minute, hour, day and year at once.
  EXPECT_EQ(makeTime(2025, 1, 1, 0, 0, 0), makeTime(2024, 12, 31, 23, 59, 60));
  EXPECT_EQ(unixEpochTime, makeTime(1970, 1, 1, 0, 0, 0));
  try {
    makeTime(2023, 2, 29, 1, 2, 3);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ("invalid date (2023-02-29T01:02:03)", e.message);
  }
}

TEST(Time, BrokenDownTimes) {
  // Only year, month, day and hour are filled in. The weekday and day of the year stay 0, which is
  // wrong for this Friday, and the results must not depend on them.
  struct tm tm = {};
  tm.tm_year = 124;
  tm.tm_mon = 2;
  tm.tm_mday = 1;
  tm.tm_hour = 12;
  EXPECT_EQ(makeTime(2024, 3, 1, 12, 0, 0), tmToTime(tm));
  EXPECT_EQ(makeTime(2024, 3, 1, 12, 0, 0) / ticksPerSecond, tmToSeconds(tm));

  // Far beyond the range of time values, tmToSeconds still counts exactly.
  tm.tm_year = 2000000000;
  // timegm serves as the reference because a 64-bit time_t can hold this year. The same fields
  // make tmToTime throw below, since ticks need 10000000 times the range of seconds.
  EXPECT_EQ(int64_t(timegm(&tm)) + unixEpochSeconds, tmToSeconds(tm));
  EXPECT_THROW(tmToTime(tm), Exception);
  tm.tm_year = -2000000000;
  EXPECT_EQ(int64_t(timegm(&tm)) + unixEpochSeconds, tmToSeconds(tm));

  // 2023-02-29 does not exist. The hour is still 12 from the first part of the test, which is why
  // the message ends in T12:00:00.
  tm.tm_year = 123;
  tm.tm_mon = 1;
  tm.tm_mday = 29;
  try {
    tmToSeconds(tm);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ("invalid date (2023-02-29T12:00:00)", e.message);
  }
  EXPECT_THROW(tmToTime(tm), Exception);
}

TEST(Time, LocalFieldsFollowTheZone) {
  const char* saved = getenv("TZ");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  std::string savedZone = saved ? saved : "";
  // POSIX zone strings count hours west of Greenwich as positive, so "XST-3" is three hours east.
  // 22:30:15 UTC on December 31 thus becomes 01:30:15 on January 1, 2025, and the 5 ms leave no
  // trace in the fields.
  setenv("TZ", "XST-3", 1);
  tzset();
  struct tm tm;
  timeToLocalTm(&tm, makeTime(2024, 12, 31, 22, 30, 15) + 5 * ticksPerMs);
  EXPECT_EQ(125, tm.tm_year);
  EXPECT_EQ(0, tm.tm_mon);
  EXPECT_EQ(1, tm.tm_mday);
  EXPECT_EQ(1, tm.tm_hour);
  EXPECT_EQ(30, tm.tm_min);
  EXPECT_EQ(15, tm.tm_sec);
  EXPECT_EQ(3 * 3600, tm.tm_gmtoff);
  // Later tests in the process depend on this restoration, so the checks above use EXPECT, which
  // goes on after a failure, and not ASSERT, which would return early. An unset TZ must be unset
  // again, since an empty one is a different setting.
  if (saved)
    setenv("TZ", savedZone.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(Time, WallClockAndMonotonicClock) {
  struct timeval before, after;
  gettimeofday(&before, nullptr);
  int64_t now = getTime();
  gettimeofday(&after, nullptr);
  // The two system readings bracket getTime. This holds only while nobody sets the wall clock back
  // between the three calls.
  EXPECT_LE(timeFromTimeval(before.tv_sec, before.tv_usec), now);
  EXPECT_GE(timeFromTimeval(after.tv_sec, after.tv_usec), now);

  int64_t last = getMonoTime();
  EXPECT_GE(last, 0);
  for (int i = 0; i < 100000; ++i) {
    int64_t next = getMonoTime();
    // Equal readings are allowed, as two calls may fall on the same tick. ASSERT stops at the
    // first step backwards instead of reporting up to 100000 of them.
    ASSERT_GE(next, last);
    last = next;
  }
}

// A signal handler may write only a few kinds of object, and volatile sig_atomic_t is one. It
// lives outside the test because a lambda used as a handler cannot capture anything.
volatile sig_atomic_t alarms = 0;

TEST(Time, SleepOutlastsASignal) {
  alarms = 0;
  struct sigaction action = {}, saved;
  action.sa_handler = [](int) { alarms = alarms + 1; };
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(0, sigaction(SIGALRM, &action, &saved)); // no SA_RESTART: select returns EINTR
  // The interval stays zero, so the timer fires once, after 60 ms and halfway through the sleep of
  // 120 ms. The handler has to be in place first, because an unhandled SIGALRM ends the process.
  struct itimerval timer = {};
  timer.it_value.tv_usec = 60000;
  ASSERT_EQ(0, setitimer(ITIMER_REAL, &timer, nullptr));
  int64_t start = getMonoTime();
  sleepMs(120);
  int64_t slept = getMonoTime() - start;
  sigaction(SIGALRM, &saved, nullptr);
  // Without this count the test could pass with no interruption at all, and the duration below
  // would prove nothing about signals. The bound is 120 * 10000 = 1200000 ticks, with no upper
  // limit, as a busy machine may sleep longer.
  EXPECT_EQ(1, alarms);
  EXPECT_GE(slept, 120 * ticksPerMs);

  sleepMs(0);
  sleepMs(-5);
}

// Returns a std::string, so the text outlives the local DString and EXPECT_EQ compares characters
// rather than pointers.
std::string isoUtc(int64_t t, bool withMillis = true) {
  DString text;
  text.setIso8601Utc(t, withMillis);
  return text.str();
}

TEST(TimeText, Iso8601RoundTripOverEdgeTimes) {
  // Each time is a whole number of milliseconds. Anything finer would be lost in the three
  // fraction digits and the parsed value would differ from t.
  struct Case {
    int64_t t;
    const char* text;
  } cases[] = {
      {0, "1601-01-01T00:00:00.000Z"},
      {-ticksPerMs, "1600-12-31T23:59:59.999Z"},
      {unixEpochTime, "1970-01-01T00:00:00.000Z"},
      {makeTime(2000, 2, 29, 23, 59, 59) + 999 * ticksPerMs, "2000-02-29T23:59:59.999Z"},
      {makeTime(2024, 3, 1, 12, 0, 5) + 250 * ticksPerMs, "2024-03-01T12:00:05.250Z"},
      {makeTime(1, 1, 1, 0, 0, 0), "0001-01-01T00:00:00.000Z"},
      {makeTime(1600, 2, 29, 6, 7, 8) + 9 * ticksPerMs, "1600-02-29T06:07:08.009Z"},
      {makeTime(9999, 12, 31, 23, 59, 59) + 999 * ticksPerMs, "9999-12-31T23:59:59.999Z"},
      {makeTime(2100, 3, 1, 0, 0, 0), "2100-03-01T00:00:00.000Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, isoUtc(c.t));
    int64_t back = 42;
    EXPECT_TRUE(parseIso8601(&back, c.text)) << c.text;
    EXPECT_EQ(c.t, back) << c.text;
  }
  EXPECT_EQ("2024-03-01T12:00:05Z", isoUtc(makeTime(2024, 3, 1, 12, 0, 5) + 7, false));
  // Before 1601 the milliseconds are those of the second the time lies in.
  EXPECT_EQ("1600-12-31T23:59:59.999Z", isoUtc(-1));
  // The "+" is added to both sides, so the text itself carries no sign before a five-digit year.
  // This value is not parsed back, as parseIso8601 rejects years above 9999.
  EXPECT_EQ("+30828-09-14T02:48:05.477Z", "+" + isoUtc(INT64_MAX));

  std::mt19937_64 random(2024);
  int64_t first = makeTime(1, 1, 1, 0, 0, 0), last = makeTime(9999, 12, 31, 23, 59, 59);
  // Drawing milliseconds and multiplying afterwards keeps each t exactly representable in the
  // text. The bounds keep the year within 1 to 9999, which the parser accepts.
  std::uniform_int_distribution<int64_t> anyMs(first / ticksPerMs, last / ticksPerMs);
  for (int i = 0; i < 2000; ++i) {
    int64_t t = anyMs(random) * ticksPerMs;
    EXPECT_EQ(t, parseIso8601(isoUtc(t).c_str())) << isoUtc(t);
  }
}

TEST(TimeText, ParseIso8601) {
  const int64_t noon = makeTime(2024, 3, 1, 12, 0, 5);
  // An offset is subtracted to reach UTC: 12:00:05.25+01:00 is 11:00:05.25Z, so noon plus 2500000
  // ticks minus one hour. Of twelve fraction digits the first seven count, giving 1234567 ticks.
  // Offset digits have no upper limit short of 99:99, whereas a negative zero offset is refused in
  // each of its three spellings.
  struct Case {
    const char* text;
    bool ok;
    int64_t t;
  } cases[] = {
      {"2024-03-01T12:00:05Z", true, noon},
      {"2024-03-01T12:00:05", true, noon},
      {"2024-3-1T12:00:05Z", true, noon},
      {"+2024-03-01T12:00:05Z", true, noon},
      {"2024-03-01T12:00:05.25+01:00", true, noon + 2500000 - ticksPerHour},
      {"2024-03-01T12:00:05.123456789012Z", true, noon + 1234567},
      {"2024-03-01T12:00:05+0130", true, noon - 90 * ticksPerMinute},
      {"2024-03-01T12:00:05-01", true, noon + ticksPerHour},
      {"2024-03-01T12:00:05+00:00", true, noon},
      {"2024-03-01T12:00:05+99:99", true, noon - 99 * ticksPerHour - 99 * ticksPerMinute},
      {"2024-03-01T23:59:60Z", true, makeTime(2024, 3, 2, 0, 0, 0)},
      {"2024-03-01T12:00:05-00:00", false, 0},
      {"2024-03-01T12:00:05-0000", false, 0},
      {"2024-03-01T12:00:05-00", false, 0},
      {"2024-03-01t12:00:05Z", false, 0},
      {"2024-03-01T12:00:05z", false, 0},
      {"2024-03-01 12:00:05Z", false, 0},
      {"2024-03-01T1:00:05Z", false, 0},
      {"2024-03-01T12:00:5Z", false, 0},
      {"0000-03-01T12:00:05Z", false, 0},
      {"10000-03-01T12:00:05Z", false, 0},
      {"2024-02-30T12:00:05Z", false, 0},
      {"2024-03-01T24:00:00Z", false, 0},
      {"2024-03-01T12:00:05.1234567890123Z", false, 0},
      {"2024-03-01T12:00:05.Z", false, 0},
      {"2024-03-01T12:00:05.", false, 0},
      {"2024-03-01T12:00:05.5x", false, 0},
      {"2024-03-01T12:00:05Zx", false, 0},
      {"2024-03-01T12:00:05Z+01", false, 0},
      {"2024-03-01T12:00:05+1", false, 0},
      {"2024-03-01T12:00:05+01:0", false, 0},
      {"2024-03-01T12:00:05+01:00Z", false, 0},
      {"2024-03-01T12:00:05+0a", false, 0},
      {"2024-03-01", false, 0},
      {"2024-03-01T12:00", false, 0},
      {"", false, 0},
      {nullptr, false, 0},
  };
  for (const Case& c : cases) {
    int64_t t = 42;
    bool ok = parseIso8601(&t, c.text);
    EXPECT_EQ(c.ok, ok) << (c.text ? c.text : "null");
    // The output is compared only on success, since a failed parse may already have written to it.
    if (c.ok && ok) {
      EXPECT_EQ(c.t, t) << c.text;
    }
  }
  try {
    parseIso8601("2024-13-01T00:00:00Z");
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ("invalid date (2024-13-01T00:00:00Z)", e.message);
  }
}

TEST(TimeText, ParseDuration) {
  // A bare "P" or "PT" counts as zero. "PT-0.5S" shows that the sign has to come from the text,
  // because the integer -0 is just 0. At the upper end, 10675199 days leave 100854775807 ticks of
  // INT64_MAX, which is 2 h 48 min 5.4775807 s. P2147483648D already fails as an int, while
  // P2147483647D fits one and fails on the total.
  struct Case {
    const char* text;
    bool ok;
    int64_t ticks;
  } cases[] = {
      {"P", true, 0},
      {"PT", true, 0},
      {"P1D", true, ticksPerDay},
      {"P1DT", true, ticksPerDay},
      {"P1DT2H", true, ticksPerDay + 2 * ticksPerHour},
      {"PT1H30M", true, ticksPerHour + 30 * ticksPerMinute},
      {"PT1.5S", true, 15000000},
      {"PT0.0000001S", true, 1},
      {"PT0.00000001S", true, 0},
      {"PT1.123456789012S", true, 11234567},
      // The fraction counts with the sign of its seconds.
      {"PT-1.5S", true, -15000000},
      {"PT-0.5S", true, -5000000},
      {"PT+1.5S", true, 15000000},
      {"P-1DT-1H", true, -ticksPerDay - ticksPerHour},
      {"PT-90M", true, -90 * ticksPerMinute},
      // The ends of the range, and one tick beyond each.
      {"P10675199DT2H48M5.4775807S", true, INT64_MAX},
      {"P10675199DT2H48M5.4775808S", false, 0},
      {"P-10675199DT-2H-48M-5.4775808S", true, INT64_MIN},
      {"P-10675199DT-2H-48M-5.4775809S", false, 0},
      {"P10675200D", false, 0},
      {"P2147483647D", false, 0},
      {"PT2147483647H", false, 0},
      {"P2147483648D", false, 0},
      {"PT30M1H", false, 0},
      {"PT1S2M", false, 0},
      {"P1D2H", false, 0},
      {"PT1HD", false, 0},
      {"P1Y", false, 0},
      {"P1M", false, 0},
      {"P1W", false, 0},
      {"PT1", false, 0},
      {"PT1.S", false, 0},
      {"PT.5S", false, 0},
      {"PT1.1234567890123S", false, 0},
      {"PT1.5.5S", false, 0},
      {"PT1.-5S", false, 0},
      {"PTS", false, 0},
      {"PD", false, 0},
      {"pt1s", false, 0},
      {"T1H", false, 0},
      {"", false, 0},
      {nullptr, false, 0},
  };
  for (const Case& c : cases) {
    int64_t ticks = 42;
    bool ok = parseDuration(&ticks, c.text);
    EXPECT_EQ(c.ok, ok) << (c.text ? c.text : "null");
    // Here a failure must leave the output at 42, a stricter rule than the one parseIso8601
    // follows.
    EXPECT_EQ(c.ok ? c.ticks : 42, ticks) << (c.text ? c.text : "null");
  }
}

TEST(TimeText, ParseDateText) {
  // The day is checked against 1 to 31 and not against its month, so "Feb 31 2024" passes. Month
  // names are case-sensitive and exactly three letters long, and the year must lie within 1 to
  // 9999.
  struct Case {
    const char* text;
    bool ok;
    unsigned year;
    int month;
    unsigned day;
  } cases[] = {
      {"Mar  1 2024", true, 2024, 3, 1},
      {"Dec 31 9999 and more", true, 9999, 12, 31},
      {"  Jan 01 1", true, 1, 1, 1},
      {"Feb 31 2024", true, 2024, 2, 31},
      {"mar 1 2024", false, 0, 0, 0},
      {"March 1 2024", false, 0, 0, 0},
      {"Mar 1", false, 0, 0, 0},
      {"Mar 0 2024", false, 0, 0, 0},
      {"Mar 32 2024", false, 0, 0, 0},
      {"Mar 1 0", false, 0, 0, 0},
      {"Mar 1 10000", false, 0, 0, 0},
      {"Mar 1x 2024", false, 0, 0, 0},
      {"", false, 0, 0, 0},
      {nullptr, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    unsigned year = 7, day = 7;
    int month = 7;
    EXPECT_EQ(c.ok, parseDateText(&year, &month, &day, c.text)) << (c.text ? c.text : "null");
    if (c.ok) {
      EXPECT_EQ(c.year, year) << c.text;
      EXPECT_EQ(c.month, month) << c.text;
      EXPECT_EQ(c.day, day) << c.text;
    }
  }
  unsigned n = 0;
  EXPECT_TRUE(parseUIntWhole(&n, "ff", 16));
  EXPECT_EQ(255u, n);
  // A trailing blank and a minus sign both count as text that is not a number.
  EXPECT_FALSE(parseUIntWhole(&n, "12 ", 10));
  EXPECT_FALSE(parseUIntWhole(&n, "-1", 10));
}

TEST(TimeText, Strftime) {
  struct tm tm;
  timeToUtcTm(&tm, makeTime(999, 7, 4, 5, 6, 7));
  DString text("at ");
  // The year is padded to four digits, and "%%Y" must still come out as a literal "%Y", so the
  // padding may not mistake an escaped percent sign for the start of a year.
  EXPECT_TRUE(text.appendStrftime("%Y-%m-%d %H:%M:%S, %%Y", tm));
  EXPECT_STREQ("at 0999-07-04 05:06:07, %Y", text.str());

  std::string longFormat;
  for (int i = 0; i < 150; ++i)
    longFormat += "%Y-%m-%d ";
  // Each repetition yields 11 characters, so 150 of them make 1650, which must still fit. The
  // doubled format needs 3300 and is refused; the text already in the string survives, followed by
  // the error marker.
  DString grown;
  EXPECT_TRUE(grown.appendStrftime(longFormat.c_str(), tm));
  EXPECT_EQ(150 * 11, grown.length());

  longFormat += longFormat;
  DString tooLong("x");
  EXPECT_FALSE(tooLong.appendStrftime(longFormat.c_str(), tm));
  EXPECT_STREQ("x<date error>", tooLong.str());
  DString empty;
  // strftime returns 0 both for empty output and for a buffer that is too small, and an empty
  // format is reported as an error here too.
  EXPECT_FALSE(empty.appendStrftime("", tm));
  EXPECT_STREQ("<date error>", empty.str());

  // Adding 1900 gives 2147483648, one more than an int holds. One year less gives exactly INT_MAX
  // and works. setIso8601 replaces the old text, unlike appendStrftime, which keeps it.
  tm.tm_year = 2147481748;
  DString farYear;
  EXPECT_FALSE(farYear.appendStrftime("%Y", tm));
  EXPECT_STREQ("<date error>", farYear.str());
  DString iso("old");
  EXPECT_FALSE(iso.setIso8601(tm, 0, false));
  EXPECT_STREQ("<date error>", iso.str());
  tm.tm_year = 2147481747;
  EXPECT_TRUE(iso.setIso8601(tm, 0, false));
  EXPECT_STREQ("2147483647-07-04T05:06:07", iso.str());
}

TEST(TimeText, Iso8601WithOffset) {
  const int64_t t = makeTime(2024, 3, 1, 12, 0, 5) + 250 * ticksPerMs;
  struct Case {
    int64_t shift;
    const char* text;
  } cases[] = {
      {3 * ticksPerHour, "2024-03-01T15:00:05.250+03:00"},
      {-(5 * ticksPerHour + 30 * ticksPerMinute), "2024-03-01T06:30:05.250-05:30"},
      {0, "2024-03-01T12:00:05.250+00:00"},
  };
  // Local fields are imitated by formatting a shifted time as UTC, so TZ stays untouched.
  // tm_gmtoff is 0 in such fields, hence the offset has to come from the difference between fields
  // and t: 15:00:05 minus 12:00:05 is 10800 s, or +03:00.
  for (const Case& c : cases) {
    struct tm local;
    timeToUtcTm(&local, t + c.shift);
    EXPECT_STREQ(c.text, iso8601WithOffset(local, t, true).str());
  }
}

// From 2024-03-01 to 2025-03-01 there are exactly 365 days, as the leap day comes earlier, so the
// offset equals the excluded bound. The check ends the process, which is why gtest runs the
// statement in a child.
TEST(TimeTextDeathTest, OffsetOfAYearIsFatal) {
  struct tm local;
  timeToUtcTm(&local, makeTime(2025, 3, 1, 12, 0, 5));
  EXPECT_DEATH(iso8601WithOffset(local, makeTime(2024, 3, 1, 12, 0, 5), false),
               "offSecs < 365\\*86400 && offSecs > -365\\*86400");
}

} // namespace
} // namespace plat
