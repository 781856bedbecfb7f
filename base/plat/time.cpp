#include "base/plat/time.h"

#include <sys/select.h>

#include <cerrno>
#include <climits>
#include <mutex>

#include "base/plat/Assertion.h"
#include "base/plat/Exception.h"

namespace plat {

namespace {

int64_t floorDiv(int64_t a, int64_t b) {
  return a / b - (a % b < 0 ? 1 : 0);
}

int64_t floorMod(int64_t a, int64_t b) {
  int64_t r = a % b;
  return r < 0 ? r + b : r;
}

bool fitsInt64(__int128 v) {
  return v >= INT64_MIN && v <= INT64_MAX;
}

int64_t saturate(__int128 v) {
  if (v > INT64_MAX)
    return INT64_MAX;
  if (v < INT64_MIN)
    return INT64_MIN;
  return static_cast<int64_t>(v);
}

bool isLeapYear(int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int monthLength(int64_t year, int month) {
  static const int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : lengths[month - 1];
}

// Leap years from year 1 up to and including year (extended backwards by the same rule).
int64_t leapYearsThrough(int64_t year) {
  return floorDiv(year, 4) - floorDiv(year, 100) + floorDiv(year, 400);
}

[[noreturn]] void throwInvalidDate(int64_t year, int month, int day, int hour, int minute,
                                   int second) {
  throw Exception(formatted, "invalid date (%04d-%02d-%02dT%02d:%02d:%02d)",
                  static_cast<int>(year), month, day, hour, minute, second);
}

struct MonoClock {
  clockid_t id;
  int64_t base;
};

int64_t readMonoClock(clockid_t id) {
  struct timespec now;
  bool gotMonoTime = clock_gettime(id, &now) == 0;
  PLAT_ASSERT(gotMonoTime);
  return now.tv_sec * ticksPerSecond + now.tv_nsec / 100;
}

// The coarse clock is cheap to read; it is taken only when it is fine enough for timers.
MonoClock chooseMonoClock() {
  struct timespec res, now;
  clockid_t id = CLOCK_MONOTONIC;
  if (clock_getres(CLOCK_MONOTONIC_COARSE, &res) == 0 &&
      res.tv_sec * ticksPerSecond + res.tv_nsec / 100 <= ticksPerMs &&
      clock_gettime(CLOCK_MONOTONIC_COARSE, &now) == 0)
    id = CLOCK_MONOTONIC_COARSE;
  return MonoClock{id, readMonoClock(id)};
}

} // namespace

int64_t getTime() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return timeFromTimeval(now.tv_sec, now.tv_usec);
}

int64_t getMonoTime() {
  static const MonoClock clock = chooseMonoClock();
  return readMonoClock(clock.id) - clock.base;
}

void sleepMs(int ms) {
  if (ms <= 0)
    return;
  int64_t end = getMonoTime() + ms * ticksPerMs;
  // One millisecond more than asked covers a clock that ticks in whole milliseconds.
  int64_t waitMs = ms < INT_MAX ? ms + 1 : ms;
  for (;;) {
    struct timeval wait = {static_cast<time_t>(waitMs / 1000),
                           static_cast<suseconds_t>(waitMs % 1000 * 1000)};
    if (select(0, nullptr, nullptr, nullptr, &wait) < 0 && errno != EINTR)
      throw SystemException("select", errno);
    int64_t remaining = end - getMonoTime();
    if (remaining <= 0)
      return;
    waitMs = (remaining + ticksPerMs - 1) / ticksPerMs;
    if (waitMs > INT_MAX)
      waitMs = INT_MAX;
  }
}

int64_t timeFromUnixSeconds(int64_t seconds) {
  return saturate((__int128(seconds) + unixEpochSeconds) * ticksPerSecond);
}

int64_t timeFromTimeval(int64_t seconds, int64_t microseconds) {
  return saturate((__int128(seconds) + unixEpochSeconds) * ticksPerSecond +
                  __int128(microseconds) * 10);
}

int64_t timeFromTimespec(int64_t seconds, int64_t nanoseconds) {
  return saturate((__int128(seconds) + unixEpochSeconds) * ticksPerSecond + nanoseconds / 100);
}

struct timeval timeToTimeval(int64_t t) {
  struct timeval tv;
  tv.tv_sec = static_cast<time_t>(floorDiv(t, ticksPerSecond) - unixEpochSeconds);
  tv.tv_usec = static_cast<suseconds_t>(floorMod(t, ticksPerSecond) / 10);
  return tv;
}

void timeToUtcTm(struct tm* out, int64_t t) {
  int64_t days = floorDiv(t, ticksPerDay);
  int64_t secondOfDay = floorMod(t, ticksPerDay) / ticksPerSecond;

  // Cycles counted from 1601-01-01, so the leap day of each cycle is its last day.
  int64_t cycles400 = floorDiv(days, daysPer400Years);
  int64_t rest = days - cycles400 * daysPer400Years;
  int64_t centuries = rest / 36524 < 3 ? rest / 36524 : 3;
  rest -= centuries * 36524;
  int64_t cycles4 = rest / 1461;
  rest -= cycles4 * 1461;
  int64_t years = rest / 365 < 3 ? rest / 365 : 3;
  rest -= years * 365;
  int64_t year = 1601 + cycles400 * 400 + centuries * 100 + cycles4 * 4 + years;

  int month = 1;
  int dayOfMonth = static_cast<int>(rest);
  while (dayOfMonth >= monthLength(year, month)) {
    dayOfMonth -= monthLength(year, month);
    ++month;
  }

  *out = tm();
  out->tm_sec = static_cast<int>(secondOfDay % 60);
  out->tm_min = static_cast<int>(secondOfDay / 60 % 60);
  out->tm_hour = static_cast<int>(secondOfDay / 3600);
  out->tm_mday = dayOfMonth + 1;
  out->tm_mon = month - 1;
  out->tm_year = static_cast<int>(year - 1900);
  out->tm_wday = static_cast<int>(floorMod(days + 1, 7)); // 1601-01-01 was a Monday
  out->tm_yday = static_cast<int>(rest);
  out->tm_isdst = 0;
  out->tm_gmtoff = 0;
  out->tm_zone = "UTC";
}

void timeToLocalTm(struct tm* out, int64_t t) {
  static std::once_flag zoneRead;
  std::call_once(zoneRead, tzset);
  time_t seconds = static_cast<time_t>(floorDiv(t, ticksPerSecond) - unixEpochSeconds);
  if (!localtime_r(&seconds, out))
    timeToUtcTm(out, t);
}

bool isValidDate(int year, int month, int day, unsigned hour, int minute, unsigned second) {
  return month >= 1 && month <= 12 && day >= 1 && day <= monthLength(year, month) && hour < 24 &&
         minute >= 0 && minute <= 59 && second <= 60;
}

bool makeTime(int64_t* out, int year, int month, int day, int hour, int minute, int second) {
  if (!isValidDate(year, month, day, hour, minute, second) || year < -1000000 || year > 1000000)
    return false;
  static const int daysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  int64_t days = (int64_t(year) - 1601) * 365 + leapYearsThrough(year - 1) -
                 leapYearsThrough(1600) + daysBeforeMonth[month - 1] +
                 (month > 2 && isLeapYear(year) ? 1 : 0) + day - 1;
  if (days > 10675199 || days < -10675200)
    return false;
  __int128 value = __int128(days) * ticksPerDay + int64_t(hour) * ticksPerHour +
                   int64_t(minute) * ticksPerMinute + int64_t(second) * ticksPerSecond;
  if (!fitsInt64(value))
    return false;
  *out = static_cast<int64_t>(value);
  return true;
}

int64_t makeTime(int year, int month, int day, int hour, int minute, int second) {
  int64_t t;
  if (!makeTime(&t, year, month, day, hour, minute, second))
    throwInvalidDate(year, month, day, hour, minute, second);
  return t;
}

int64_t tmToTime(const struct tm& tm) {
  int64_t year = int64_t(tm.tm_year) + 1900;
  int64_t t;
  if (year > INT_MAX || !makeTime(&t, static_cast<int>(year), tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec))
    throwInvalidDate(year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return t;
}

int64_t tmToSeconds(const struct tm& tm) {
  int64_t year = int64_t(tm.tm_year) + 1900;
  // The calendar repeats every 400 years: compute within 1601-2000 and add the cycles back.
  int64_t cycles = floorDiv(year - 1601, 400);
  int64_t t;
  if (!makeTime(&t, static_cast<int>(year - cycles * 400), tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec))
    throwInvalidDate(year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return t / ticksPerSecond + cycles * secondsPer400Years;
}

} // namespace plat
