/*
 * Converts text to integers by sending every kind through convert, which wraps the C library's
 * strtol family. The cursor forms return a bool, with parseNarrow adding the range test for int
 * and unsigned; the throwing overloads pass that bool to check. The whole-text forms go through
 * whole, which also demands that the cursor reached the terminator.
 */
#include "base/plat/numbers.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace plat {

namespace {

const char* const IntError = "Failed to parse integer";
const char* const S64Error = "Failed to parse S64 integer";
const char* const U64Error = "Failed to parse U64 integer";

// Runs one of strtol and its kin at *cursor with errno saved and restored, and moves *cursor to
// where it stopped. Fails when no digit was consumed, on a range error, and, when noMinus is
// set, on a '-' in the consumed text.
template <typename R>
bool convert(R (*conv)(const char*, char**, int), char** cursor, int base, bool noMinus, R* value) {
  *value = 0;
  // Refused before anything is read, so the cursor stays put. Base 0 passes, as do 2 to 36.
  if (!cursor || !*cursor || base < 0 || base == 1 || base > 36)
    return false;
  int saved = errno;
  // The library sets errno on overflow but never clears it, and its overflow result is also a
  // legal value, so a stale error has to be removed first.
  errno = 0;
  char* start = *cursor;
  char* end = start;
  R v = conv(start, &end, base);
  bool ok = end != start && errno == 0;
  errno = saved;
  *cursor = end;
  // strtoul and strtoull accept "-1" and negate it to the largest value. Searching the consumed
  // text also catches a sign after blanks, as in " -0".
  if (ok && noMinus && memchr(start, '-', end - start))
    ok = false;
  if (ok)
    *value = v;
  return ok;
}

// Where long has 64 bits, "2147483648" converts without error and only the comparison with max
// rejects it for int. The cursor has then already moved past the digits.
template <typename T, typename R>
bool parseNarrow(R (*conv)(const char*, char**, int), T* out, char** cursor, int base,
                 bool noMinus, R min, R max) {
  R v;
  bool ok = convert(conv, cursor, base, noMinus, &v) && v >= min && v <= max;
  *out = ok ? static_cast<T>(v) : 0;
  return ok;
}

void check(bool ok, const char* error) {
  if (!ok)
    throw BadNum(error);
}

// The whole-text forms: the cursor form must succeed and reach the end of the text.
template <typename T>
bool whole(bool (*parse)(T*, char**, int), const char* text, int base, T* out) {
  char* cursor = const_cast<char*>(text);
  // A null text makes parse fail first, so the null cursor is not dereferenced.
  return parse(out, &cursor, base) && *cursor == '\0';
}

} // namespace

bool parseInt(int* out, char** cursor, int base) {
  return parseNarrow<int, long>(strtol, out, cursor, base, false, INT_MIN, INT_MAX);
}

int parseInt(char** cursor, int base) {
  int v;
  check(parseInt(&v, cursor, base), IntError);
  return v;
}

bool parseUInt(unsigned* out, char** cursor, int base) {
  return parseNarrow<unsigned, unsigned long>(strtoul, out, cursor, base, true, 0, UINT_MAX);
}

unsigned parseUInt(char** cursor, int base) {
  unsigned v;
  check(parseUInt(&v, cursor, base), IntError);
  return v;
}

bool parseS64(int64_t* out, char** cursor, int base) {
  long long v;
  bool ok = convert(strtoll, cursor, base, false, &v);
  *out = v;
  return ok;
}

int64_t parseS64(char** cursor, int base) {
  int64_t v;
  check(parseS64(&v, cursor, base), S64Error);
  return v;
}

bool parseU64(uint64_t* out, char** cursor, int base) {
  unsigned long long v;
  bool ok = convert(strtoull, cursor, base, true, &v);
  *out = v;
  return ok;
}

uint64_t parseU64(char** cursor, int base) {
  uint64_t v;
  check(parseU64(&v, cursor, base), U64Error);
  return v;
}

int parseIntInRange(const char* text, int base, const char* errorText, int min, int max) {
  int v;
  // A range miss and a parse failure share one message: "5" with max 4 throws just as "4 " does.
  bool ok = whole<int>(parseInt, text, base, &v) && v >= min && v <= max;
  check(ok, errorText ? errorText : IntError);
  return v;
}

unsigned parseUIntInRange(const char* text, int base, const char* errorText, unsigned min,
                          unsigned max) {
  unsigned v;
  bool ok = whole<unsigned>(parseUInt, text, base, &v) && v >= min && v <= max;
  check(ok, errorText ? errorText : IntError);
  return v;
}

int64_t parseS64(const char* text, int base) {
  int64_t v;
  check(whole<int64_t>(parseS64, text, base, &v), S64Error);
  return v;
}

uint64_t parseU64(const char* text, int base) {
  uint64_t v;
  check(whole<uint64_t>(parseU64, text, base, &v), U64Error);
  return v;
}

} // namespace plat
