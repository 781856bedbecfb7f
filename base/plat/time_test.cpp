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

#include "base/plat/Exception.h"

namespace plat {
namespace {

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
  std::vector<int64_t> values = {INT64_MIN, INT64_MAX, 0, -1, unixEpochTime, -ticksPerDay};
  for (int i = 0; i < 20000; ++i)
    values.push_back(static_cast<int64_t>(random()));
  // Every day from 1598 to 2402, so each leap-day rule and cycle end comes up.
  for (int64_t day = -1100; day < 293000; ++day)
    values.push_back(day * ticksPerDay + (day * 7919 % 86400) * ticksPerSecond);
  for (int64_t t : values) {
    int64_t seconds = t / ticksPerSecond - (t % ticksPerSecond < 0 ? 1 : 0);
    time_t unixSeconds = seconds - unixEpochSeconds;
    struct tm want, got;
    ASSERT_NE(nullptr, gmtime_r(&unixSeconds, &want)) << t;
    timeToUtcTm(&got, t);
    ASSERT_EQ(fieldsOf(want), fieldsOf(got)) << t;
    EXPECT_EQ(seconds, tmToSeconds(got)) << t;
    if (__int128(seconds) * ticksPerSecond < INT64_MIN)
      continue; // the whole second of INT64_MIN lies below the range
    int64_t back;
    ASSERT_TRUE(makeTime(&back, got.tm_year + 1900, got.tm_mon + 1, got.tm_mday, got.tm_hour,
                         got.tm_min, got.tm_sec))
        << t;
    EXPECT_EQ(seconds * ticksPerSecond, back) << t;
  }
}

TEST(Time, ConversionsFromTheSystemSaturate) {
  EXPECT_EQ(116444736000000000, timeFromUnixSeconds(0));
  EXPECT_EQ(INT64_MAX, timeFromUnixSeconds(INT64_MAX));
  EXPECT_EQ(INT64_MIN, timeFromUnixSeconds(INT64_MIN));
  EXPECT_EQ(0, timeFromUnixSeconds(-unixEpochSeconds));
  EXPECT_EQ(unixEpochTime + 15, timeFromTimeval(0, 1) + 5);
  EXPECT_EQ(INT64_MAX, timeFromTimeval(0, INT64_MAX));
  EXPECT_EQ(INT64_MIN, timeFromTimeval(INT64_MIN, -1));
  EXPECT_EQ(unixEpochTime + 12, timeFromTimespec(0, 1299));
  EXPECT_EQ(INT64_MAX, timeFromTimespec(INT64_MAX / 2, 0));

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
  struct tm tm = {};
  tm.tm_year = 124;
  tm.tm_mon = 2;
  tm.tm_mday = 1;
  tm.tm_hour = 12;
  EXPECT_EQ(makeTime(2024, 3, 1, 12, 0, 0), tmToTime(tm));
  EXPECT_EQ(makeTime(2024, 3, 1, 12, 0, 0) / ticksPerSecond, tmToSeconds(tm));

  // Far beyond the range of time values, tmToSeconds still counts exactly.
  tm.tm_year = 2000000000;
  EXPECT_EQ(int64_t(timegm(&tm)) + unixEpochSeconds, tmToSeconds(tm));
  EXPECT_THROW(tmToTime(tm), Exception);
  tm.tm_year = -2000000000;
  EXPECT_EQ(int64_t(timegm(&tm)) + unixEpochSeconds, tmToSeconds(tm));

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
  std::string savedZone = saved ? saved : "";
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
  EXPECT_LE(timeFromTimeval(before.tv_sec, before.tv_usec), now);
  EXPECT_GE(timeFromTimeval(after.tv_sec, after.tv_usec), now);

  int64_t last = getMonoTime();
  EXPECT_GE(last, 0);
  for (int i = 0; i < 100000; ++i) {
    int64_t next = getMonoTime();
    ASSERT_GE(next, last);
    last = next;
  }
}

volatile sig_atomic_t alarms = 0;

TEST(Time, SleepOutlastsASignal) {
  struct sigaction action = {}, saved;
  action.sa_handler = [](int) { alarms = alarms + 1; };
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(0, sigaction(SIGALRM, &action, &saved)); // no SA_RESTART: select returns EINTR
  struct itimerval timer = {};
  timer.it_value.tv_usec = 60000;
  ASSERT_EQ(0, setitimer(ITIMER_REAL, &timer, nullptr));
  int64_t start = getMonoTime();
  sleepMs(120);
  int64_t slept = getMonoTime() - start;
  sigaction(SIGALRM, &saved, nullptr);
  EXPECT_EQ(1, alarms);
  EXPECT_GE(slept, 120 * ticksPerMs);

  sleepMs(0);
  sleepMs(-5);
}

} // namespace
} // namespace plat
