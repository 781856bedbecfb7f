/*
 * Converts time values, which are signed 64-bit counts of 100 ns ticks from 1601-01-01 UTC, to and
 * from Unix times, calendar fields and text, and also supplies the clocks and a sleep. Calendar
 * work goes through day numbers: timeToUtcTm splits a tick count into days and cycles, and
 * makeTime rebuilds the count after checking the fields. Formatters start from a struct tm, while
 * the ISO parser cuts a private copy of its input into tokens and hands the numbers to makeTime.
 * Sums that could pass 64 bits are formed in 128 bits and then either clamped or refused. The bool
 * functions report bad input through their result; their value-returning counterparts throw.
 */
#include "base/plat/time.h"

#include <sys/select.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "base/plat/Assertion.h"
#include "base/plat/Exception.h"
#include "base/plat/numbers.h"
#include "base/plat/strutil.h"

namespace plat {

namespace {

const char dateError[] = "<date error>";
// The largest tm_year whose calendar year (tm_year + 1900) is still an int.
const int maxTmYear = INT_MAX - 1900;

// Rounds towards minus infinity for a positive b, where plain division rounds towards zero:
// floorDiv(-1, 10) is -1. Paired with floorMod, which gives 9 here, it keeps times before 1601 in
// the right day and second.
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

// Clamps to the nearest end of the range, so that a time too far away stays far away instead of
// wrapping round.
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

// The month must already be known to be 1 to 12, as it indexes the table.
int monthLength(int64_t year, int month) {
  static const int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : lengths[month - 1];
}

// Leap years from year 1 up to and including year (extended backwards by the same rule).
int64_t leapYearsThrough(int64_t year) {
  // Only differences of two results are meaningful for years before 1. Through -1 the result is -1
  // + 1 - 1 = -1 and through 0 it is 0, so year 0 counts as a leap year.
  return floorDiv(year, 4) - floorDiv(year, 100) + floorDiv(year, 400);
}

[[noreturn]] void throwInvalidDate(int64_t year, int month, int day, int hour, int minute,
                                   int second) {
  throw Exception(formatted, "invalid date (%04d-%02d-%02dT%02d:%02d:%02d)",
                  static_cast<int>(year), month, day, hour, minute, second);
}

bool parseIntWhole(int* out, const char* text) {
  char* cursor = const_cast<char*>(text);
  return parseInt(out, &cursor, 10) && *cursor == '\0';
}

// True for an empty text as well, so callers check the length themselves.
bool allDigits(const char* text) {
  return strspn(text, "0123456789") == strlen(text);
}

// 1 to 12 decimal digits after a point, as ticks (truncated).
bool fractionTicks(int64_t* ticks, char* digits) {
  int count = strLen(digits);
  uint64_t value;
  if (count < 1 || count > 12 || !allDigits(digits) || !parseU64(&value, &digits, 10))
    return false;
  // Up to 12 digits times 10^7 stays within uint64.
  value *= ticksPerSecond;
  // Scales by the number of digits written, leading zeros included: "5" becomes 50000000 / 10 =
  // 5000000 ticks, and "05" becomes 500000.
  for (int i = 0; i < count; ++i)
    value /= 10;
  *ticks = static_cast<int64_t>(value);
  return true;
}

// The seconds of a duration: an int, then optionally '.' and a fraction, which counts in the
// direction of the int part's sign (so -1.5 is minus one and a half seconds, and -0.5 is minus
// one half).
bool durationSecondsTicks(__int128* ticks, char* text) {
  char* fraction = strchr(text, '.');
  if (fraction)
    *fraction++ = '\0';
  int seconds;
  if (!parseIntWhole(&seconds, text))
    return false;
  *ticks = __int128(seconds) * ticksPerSecond;
  if (fraction) {
    int64_t part;
    if (!fractionTicks(&part, fraction))
      return false;
    // The sign is read from the text because the parsed int has lost it for "-0". For "-1.5" the
    // sum is -10000000 - 5000000 ticks.
    const char* sign = text;
    while (isspace(static_cast<unsigned char>(*sign)))
      ++sign;
    *ticks += *sign == '-' ? -part : part;
  }
  return true;
}

// The clock picked for the process and its reading at that moment, which getMonoTime subtracts.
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
  // A coarse clock that steps every 4 ms has a resolution of 40000 ticks, above the limit of
  // 10000, and leaves the precise clock in use. The trial reading makes sure the clock works
  // before it is chosen.
  if (clock_getres(CLOCK_MONOTONIC_COARSE, &res) == 0 &&
      res.tv_sec * ticksPerSecond + res.tv_nsec / 100 <= ticksPerMs &&
      clock_gettime(CLOCK_MONOTONIC_COARSE, &now) == 0)
    id = CLOCK_MONOTONIC_COARSE;
  return MonoClock{id, readMonoClock(id)};
}

} // namespace

// Wall-clock time, which can jump when the system clock is set; intervals are measured with
// getMonoTime.
int64_t getTime() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return timeFromTimeval(now.tv_sec, now.tv_usec);
}

int64_t getMonoTime() {
  // Initialising a function-local static is thread-safe, so all threads share one clock and one
  // base. Values count from the first call and mean nothing outside this process.
  static const MonoClock clock = chooseMonoClock();
  return readMonoClock(clock.id) - clock.base;
}

void sleepMs(int ms) {
  if (ms <= 0)
    return;
  // The deadline is fixed once, so interrupted waits and rounding do not add up over the rounds of
  // the loop.
  int64_t end = getMonoTime() + ms * ticksPerMs;
  // One millisecond more than asked covers a clock that ticks in whole milliseconds.
  int64_t waitMs = ms < INT_MAX ? ms + 1 : ms;
  for (;;) {
    struct timeval wait = {static_cast<time_t>(waitMs / 1000),
                           static_cast<suseconds_t>(waitMs % 1000 * 1000)};
    // A signal ends select early with EINTR; that is no failure, and the remaining time is worked
    // out again below.
    if (select(0, nullptr, nullptr, nullptr, &wait) < 0 && errno != EINTR)
      throw SystemException("select", errno);
    int64_t remaining = end - getMonoTime();
    if (remaining <= 0)
      return;
    // Rounds up, since a remainder below one millisecond would otherwise give a zero wait and a
    // busy loop.
    waitMs = (remaining + ticksPerMs - 1) / ticksPerMs;
    if (waitMs > INT_MAX)
      waitMs = INT_MAX;
  }
}

int64_t timeFromUnixSeconds(int64_t seconds) {
  // The product is formed in 128 bits because large second counts overflow 64 bits before saturate
  // could see them.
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
  // Flooring both parts keeps tv_usec within 0 to 999999. One tick before 1970 gives -1 second and
  // 999999 microseconds.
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
  // The fourth century of a cycle is one day longer than 36524 days, so its last day would divide
  // to 4 without the cap. For 2000-12-31 rest is 146096: the cap gives 3 centuries and leaves
  // 36524, then 24 four-year cycles leave 1460.
  int64_t centuries = rest / 36524 < 3 ? rest / 36524 : 3;
  rest -= centuries * 36524;
  int64_t cycles4 = rest / 1461;
  rest -= cycles4 * 1461;
  // The same cap for the leap day that ends a four-year cycle: 1460 / 365 is 4, held at 3, which
  // leaves day 365 of year 2000, its 366th day.
  int64_t years = rest / 365 < 3 ? rest / 365 : 3;
  rest -= years * 365;
  int64_t year = 1601 + cycles400 * 400 + centuries * 100 + cycles4 * 4 + years;

  int month = 1;
  int dayOfMonth = static_cast<int>(rest);
  // The day is zero-based here, hence >=. Day 59 of a common year loses 31 and then 28, ending at
  // 0 in month 3, which is 1 March.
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
  // localtime_r is not required to read the time zone settings itself, so tzset has to run before
  // its first use.
  std::call_once(zoneRead, tzset);
  time_t seconds = static_cast<time_t>(floorDiv(t, ticksPerSecond) - unixEpochSeconds);
  if (!localtime_r(&seconds, out))
    timeToUtcTm(out, t);
}

// Hour and second are unsigned so that a negative argument turns into a huge value and fails the
// upper check. The month is tested before monthLength uses it. Second 60 is let through for leap
// seconds, and makeTime then yields the first second of the next minute.
bool isValidDate(int year, int month, int day, unsigned hour, int minute, unsigned second) {
  return month >= 1 && month <= 12 && day >= 1 && day <= monthLength(year, month) && hour < 24 &&
         minute >= 0 && minute <= 59 && second <= 60;
}

bool makeTime(int64_t* out, int year, int month, int day, int hour, int minute, int second) {
  if (!isValidDate(year, month, day, hour, minute, second) || year < -1000000 || year > 1000000)
    return false;
  static const int daysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  // Whole years, their leap days, the months before and the days before, all relative to
  // 1601-01-01. For 2000-03-01: 399 * 365 + (484 - 388) + 59 + 1 + 1 - 1 = 145791.
  int64_t days = (int64_t(year) - 1601) * 365 + leapYearsThrough(year - 1) -
                 leapYearsThrough(1600) + daysBeforeMonth[month - 1] +
                 (month > 2 && isLeapYear(year) ? 1 : 0) + day - 1;
  // These are the outermost days that an int64 of ticks reaches. Both are only partly covered, so
  // the exact decision for them falls to fitsInt64.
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

// Takes the fields as they stand and ignores tm_gmtoff, so a local struct tm gives local
// wall-clock time, not UTC.
int64_t tmToTime(const struct tm& tm) {
  int64_t year = int64_t(tm.tm_year) + 1900;
  int64_t t;
  if (year > INT_MAX || !makeTime(&t, static_cast<int>(year), tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec))
    throwInvalidDate(year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return t;
}

// Gives seconds since 1601 also for years whose tick count would not fit. Year 30001 is 71 cycles
// past 1601: it is computed as 1601, and 71 cycles of seconds are added.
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

bool DString::setIso8601(const struct tm& tm, int64_t t, bool withMillis) {
  // Empties the text but keeps the buffer for the appends that follow.
  if (buf)
    buf[0] = '\0';
  if (tm.tm_year > maxTmYear) {
    append(dateError);
    return false;
  }
  appendFormat("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
               tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Floor division, so that times before 1601 show the milliseconds of the second they lie in.
  if (withMillis)
    appendFormat(".%03d", static_cast<int>(floorMod(t, ticksPerSecond) / ticksPerMs));
  return true;
}

void DString::setIso8601Utc(int64_t t, bool withMillis) {
  struct tm tm;
  timeToUtcTm(&tm, t);
  // An int64 of ticks spans only some 29000 years either side of 1601, so the year check cannot
  // fail here and the result is ignored.
  setIso8601(tm, t, withMillis);
  append("Z");
}

DString iso8601WithOffset(const struct tm& local, int64_t t, bool withMillis) {
  DString text;
  text.setIso8601(local, t, withMillis);
  // The offset is the local wall-clock reading minus UTC, both in seconds since 1601, so it does
  // not depend on tm_gmtoff. The floor matches the whole second that the fields show. A difference
  // of 19800 prints as +05:30.
  int64_t offSecs = tmToSeconds(local) - floorDiv(t, ticksPerSecond);
  PLAT_ASSERT(offSecs < 365*86400 && offSecs > -365*86400);
  int64_t absSecs = offSecs < 0 ? -offSecs : offSecs;
  text.appendFormat("%c%02d:%02d", offSecs < 0 ? '-' : '+', static_cast<int>(absSecs / 3600),
                    static_cast<int>(absSecs / 60 % 60));
  return text;
}

bool DString::appendStrftime(const char* fmt, const struct tm& tm) {
  // strftime writes years below 1000 with fewer digits; every %Y conversion becomes the year
  // as four digits at least.
  DString format;
  for (const char* p = fmt; *p; ++p) {
    if (p[0] == '%' && p[1] == 'Y') {
      if (tm.tm_year > maxTmYear) {
        append(dateError);
        return false;
      }
      format.appendFormat("%04d", tm.tm_year + 1900);
      ++p;
    } else if (p[0] == '%' && p[1] == '%') {
      // Both characters are copied together, so that in "%%Y" the second percent sign is not taken
      // for the start of a %Y conversion.
      format.append(p, 2);
      ++p;
    } else {
      format.append(p, 1);
    }
  }
  int used = length();
  reserve(used + 16);
  for (;;) {
    size_t written = strftime(buf + used, capacity - used, format.str(), &tm);
    if (written > 0)
      return true;
    // After a result that did not fit, strftime leaves the array contents unspecified. The
    // terminator is put back at the old length before the buffer grows or the error text is
    // appended.
    buf[used] = '\0';
    if (capacity > 1024) {
      append(dateError);
      return false;
    }
    reserve(capacity * 2);
  }
}

bool parseUIntWhole(unsigned* out, const char* text, int base) {
  char* cursor = const_cast<char*>(text);
  unsigned value;
  if (!parseUInt(&value, &cursor, base) || *cursor != '\0')
    return false;
  *out = value;
  return true;
}

// May already have stored a value in out when a later part of the text makes it return false, so
// out counts only after true.
bool parseIso8601(int64_t* out, const char* text) {
  String copy(text);
  char* cursor = copy.buf;
  static const char separators[5] = {'-', '-', 'T', ':', ':'};
  char* parts[6];
  for (int i = 0; i < 5; ++i)
    parts[i] = nextToken(&cursor, separators[i], false);
  char designator = 0;
  parts[5] = nextTokenAny(&cursor, ".Z+-", &designator, false);

  unsigned fields[6];
  for (int i = 0; i < 6; ++i) {
    // A text that ends early leaves null parts. Hour, minute and second need exactly two
    // characters; the date parts may be shorter.
    if (!parts[i] || (i >= 3 && strLen(parts[i]) != 2) || !parseUIntWhole(&fields[i], parts[i], 10))
      return false;
  }
  if (fields[0] < 1 || fields[0] > 9999 ||
      !makeTime(out, fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]))
    return false;

  if (designator == '.') {
    int64_t ticks;
    // This call replaces the '.' in designator with whatever ends the fraction, or with 0 at the
    // end of the text, so the zone handling below works alike with and without a fraction.
    if (!fractionTicks(&ticks, nextTokenAny(&cursor, "Z+-", &designator, false)))
      return false;
    *out += ticks;
  }

  if (designator == 'Z')
    return *cursor == '\0';
  // The cursor is null in this case, so this return has to come before the code below that reads
  // through it.
  if (designator == 0)
    return true;
  // '+' or '-': "hh", "hhmm" or "hh:mm", not range-checked.
  int len = strLen(cursor);
  if (len == 5 && cursor[2] == ':') {
    // Closes the gap left by the colon; the three bytes are the minutes and the terminator, so
    // "05:30" becomes "0530".
    memmove(cursor + 2, cursor + 3, 3);
    len = 4;
  }
  if ((len != 2 && len != 4) || !allDigits(cursor))
    return false;
  int hours = (cursor[0] - '0') * 10 + (cursor[1] - '0');
  int minutes = len == 2 ? 0 : (cursor[2] - '0') * 10 + (cursor[3] - '0');
  int64_t offsetTicks = hours * ticksPerHour + minutes * ticksPerMinute;
  // A zone ahead of UTC shows a later clock, so its offset is taken off: 12:00+02:00 is 10:00 UTC.
  if (designator == '+') {
    *out -= offsetTicks;
    return true;
  }
  // A zero offset is accepted with '+' only; "-00:00" is refused.
  if (offsetTicks == 0)
    return false;
  *out += offsetTicks;
  return true;
}

int64_t parseIso8601(const char* text) {
  int64_t t;
  if (!parseIso8601(&t, text))
    throw Exception(formatted, "invalid date (%s)", text ? text : "");
  return t;
}

// Accepts days, hours, minutes and seconds, each with its own sign; years, months and weeks are
// refused.
bool parseDuration(int64_t* out, const char* text) {
  if (!text || text[0] != 'P')
    return false;
  String copy(text + 1);
  char* rest = copy.buf;
  __int128 total = 0;
  if (char* daysEnd = strchr(rest, 'D')) {
    *daysEnd = '\0';
    int days;
    if (!parseIntWhole(&days, rest))
      return false;
    total += __int128(days) * ticksPerDay;
    rest = daysEnd + 1;
  }
  if (*rest) {
    if (*rest != 'T')
      return false;
    ++rest;
    static const struct {
      char unit;
      int64_t ticks;
    } units[] = {{'H', ticksPerHour}, {'M', ticksPerMinute}, {'S', 0}};
    // Each search starts behind the previous unit, which enforces the order H, M, S while letting
    // units be absent. "PT1H30M" yields "1" and then "30"; in "PT5M1H" the hour text would be
    // "5M1", which is no number.
    for (const auto& unit : units) {
      char* end = strchr(rest, unit.unit);
      if (!end)
        continue;
      *end = '\0';
      __int128 ticks;
      int count;
      if (unit.unit == 'S') {
        if (!durationSecondsTicks(&ticks, rest))
          return false;
      } else {
        if (!parseIntWhole(&count, rest))
          return false;
        ticks = __int128(count) * unit.ticks;
      }
      total += ticks;
      rest = end + 1;
    }
    // Digits without a unit, as in "PT5", are left over here.
    if (*rest)
      return false;
  }
  // Days of up to 2^31 and the other parts can pass the range of a time value.
  if (!fitsInt64(total))
    return false;
  *out = static_cast<int64_t>(total);
  return true;
}

// Reads the layout of the __DATE__ macro, such as "Jan  5 2020". That macro pads one-digit days
// with a second space, hence the collapsing of separators. The day is checked against 31 and not
// against the length of the month, and the outputs are written only on success.
bool parseDateText(unsigned* year, int* month, unsigned* day, const char* text) {
  static const char* const monthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  String copy(text);
  char* cursor = copy.buf;
  char* monthText = nextToken(&cursor, ' ', true);
  char* dayText = nextToken(&cursor, ' ', true);
  char* yearText = nextToken(&cursor, ' ', true);
  if (!monthText || !dayText || !yearText)
    return false;
  int monthNumber = 0;
  for (int i = 0; i < 12 && !monthNumber; ++i) {
    if (strcmp(monthText, monthNames[i]) == 0)
      monthNumber = i + 1;
  }
  unsigned dayNumber, yearNumber;
  if (!monthNumber || !parseUIntWhole(&dayNumber, dayText, 10) || dayNumber < 1 ||
      dayNumber > 31 || !parseUIntWhole(&yearNumber, yearText, 10) || yearNumber < 1 ||
      yearNumber > 9999)
    return false;
  *year = yearNumber;
  *month = monthNumber;
  *day = dayNumber;
  return true;
}

} // namespace plat
