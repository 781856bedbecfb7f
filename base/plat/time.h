// Time values: signed 64-bit counts of 100-ns ticks since 1601-01-01T00:00:00 UTC (proleptic
// Gregorian, no leap seconds), their conversions, ISO-8601 texts, the monotonic clock and sleeping.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <ctime>

#include "base/plat/DString.h"

namespace plat {

constexpr int64_t ticksPerMs = 10000;
constexpr int64_t ticksPerSecond = 10000000;
constexpr int64_t ticksPerMinute = 600000000;
constexpr int64_t ticksPerHour = 36000000000;
constexpr int64_t ticksPerDay = 864000000000;
constexpr int64_t daysPer400Years = 146097;
constexpr int64_t secondsPer400Years = 12622780800;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t unixEpochSeconds = 11644473600;
// 1970-01-01T00:00:00Z as a time value.
constexpr int64_t unixEpochTime = 116444736000000000;

// Now, from the wall clock.
int64_t getTime();
// Monotonic ticks since the first call in the process; never decreases.
int64_t getMonoTime();
// Waits at least ms milliseconds, signals notwithstanding; ms <= 0 returns at once.
void sleepMs(int ms);

// Conversions from the system's forms saturate at the int64 range.
int64_t timeFromUnixSeconds(int64_t seconds);
int64_t timeFromTimeval(int64_t seconds, int64_t microseconds);
int64_t timeFromTimespec(int64_t seconds, int64_t nanoseconds);
// Seconds since 1970 and microseconds, both taken by floor division.
struct timeval timeToTimeval(int64_t t);

// UTC fields by calendar arithmetic (tm_zone "UTC"), valid for every int64 value.
void timeToUtcTm(struct tm* out, int64_t t);
// Local fields of the whole seconds; the UTC fields when the system cannot give them.
void timeToLocalTm(struct tm* out, int64_t t);

// Month 1-12, day within the month, hour < 24, minute 0-59, second 0-60.
bool isValidDate(int year, int month, int day, unsigned hour, int minute, unsigned second);
// False for an invalid date, a year outside -1000000 to 1000000 or a value outside int64.
// A second of 60 is the first second of the next minute.
bool makeTime(int64_t* out, int year, int month, int day, int hour, int minute, int second);
// As above; throws plat::Exception "invalid date (...)".
int64_t makeTime(int year, int month, int day, int hour, int minute, int second);
// The time value of UTC fields; throws "invalid date (...)".
int64_t tmToTime(const struct tm& tm);
// Seconds since 1601 of UTC fields, for any tm_year; throws "invalid date (...)".
int64_t tmToSeconds(const struct tm& tm);

// "YYYY-MM-DDThh:mm:ss", then optionally "." and 1 to 12 fraction digits, then "Z", nothing, or
// an offset "+hh", "+hhmm" or "+hh:mm" ('-' likewise, but never a zero one); no zone means UTC.
// *out may be written even when the result is false.
bool parseIso8601(int64_t* out, const char* text);
// As above; throws plat::Exception "invalid date (<text>)".
int64_t parseIso8601(const char* text);
// "P[<n>D][T[<n>H][<n>M][<n>[.<fraction>]S]]" with int components, negative ones included; the
// fraction takes the sign of its seconds. False for anything else or a total outside int64.
bool parseDuration(int64_t* out, const char* text);
// "<Mon> <day> <year>" as in build dates, blanks collapsing; text after the year is ignored.
bool parseDateText(unsigned* year, int* month, unsigned* day, const char* text);
// parseUInt that must consume the whole text.
bool parseUIntWhole(unsigned* out, const char* text, int base);

// DString::setIso8601 of the local fields of t, then the zone offset as "+hh:mm" or "-hh:mm".
DString iso8601WithOffset(const struct tm& local, int64_t t, bool withMillis);

} // namespace plat
