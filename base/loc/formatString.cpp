/*
 * Fills a text's placeholders in one pass from left to right. Plain runs are copied, and at a '%'
 * writePlaceholder parses the flags, picks an argument from the linked list and appends its value.
 * A placeholder it refuses becomes ordinary text, so a bad text still gives a result. The work
 * goes into a local string that is moved into out as the last step.
 */
#include "base/loc/formatString.h"

#include <cstdio>

#include "base/loc/locLog.h"
#include "base/plat/numbers.h"
#include "base/plat/strutil.h"
#include "base/plat/utf8.h"

namespace loc {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads the decimal number at *p, which starts with a digit; false when it does not fit an int.
bool readNumber(const char** p, int* out) {
  char* cursor = const_cast<char*>(*p);
  if (!plat::parseInt(out, &cursor, 10))
    return false;
  *p = cursor;
  return true;
}

int countArgs(const FormatArg* first) {
  int n = 0;
  for (const FormatArg* a = first; a; a = a->next)
    ++n;
  return n;
}

// Counts from 1, as selectors do, and gives null past the end: "%3$S" with two arguments finds
// nothing and is refused.
const FormatArg* nthArg(const FormatArg* first, int n) {
  const FormatArg* a = first;
  for (int i = 1; a && i < n; ++i)
    a = a->next;
  return a;
}

// Writes the placeholder whose text starts right after its '%' at *p and moves *p past it;
// false (and *p unchanged) when the placeholder is bad.
bool writePlaceholder(plat::DString& out, const char** p, const FormatArg* first, int nArgs) {
  const char* s = *p;
  bool plus = false;
  int precision = 0;
  int selector = 0;
  // Sign, precision and selector may come in either order, so "%1$+D" and "%+1$D" mean the same.
  // Each is taken once, with 0 standing for "not seen yet"; the second '+' of "%++D" ends the loop
  // and then fails the letter check.
  for (;;) {
    if (*s == '+' && !plus) {
      plus = true;
      ++s;
    } else if (*s == '.' && precision == 0) {
      ++s;
      if (!isDigit(*s) || !readNumber(&s, &precision) || precision <= 0)
        return false;
    } else if (isDigit(*s) && selector == 0) {
      // A number without '$' is no selector, so "%5S" is refused instead of being read as a width.
      if (!readNumber(&s, &selector) || selector < 1 || *s != '$')
        return false;
      ++s;
    } else {
      break;
    }
  }
  char letter = *s;
  if (letter != 'S' && letter != 'D' && letter != 'X')
    return false;

  const FormatArg* arg = nullptr;
  // Without a selector the argument must be the sole one; "%S" with two arguments is refused as
  // ambiguous.
  if (selector)
    arg = nthArg(first, selector);
  else if (nArgs == 1)
    arg = first;
  if (!arg)
    return false;

  char number[16];
  if (letter == 'S') {
    if (arg->kind != FormatArg::Str || plus)
      return false;
    if (precision)
      out.append(plat::sanitiseUtf8(arg->str, nullptr, precision).str());
    else
      out.append(arg->str);
  } else {
    if (precision)
      return false;
    if (letter == 'D' && arg->kind == FormatArg::Signed)
      snprintf(number, sizeof(number), plus ? "%+d" : "%d", arg->intValue);
    else if (letter == 'D' && arg->kind == FormatArg::Unsigned && !plus)
      snprintf(number, sizeof(number), "%u", arg->uintValue);
    else if (letter == 'X' && arg->kind == FormatArg::Unsigned && !plus)
      snprintf(number, sizeof(number), "%x", arg->uintValue);
    else
      return false;
    out.append(number);
  }
  *p = s + 1;
  return true;
}

} // namespace

plat::DString& formatString(plat::DString& out, const char* text, const FormatArg* first) {
  const char* input = text ? text : "";
  int nArgs = countArgs(first);
  plat::DString result;
  result.reserve(2 * plat::strLen(input) + 1);
  bool bad = false;
  const char* p = input;
  while (*p) {
    const char* percent = p;
    while (*percent && *percent != '%')
      ++percent;
    result.append(p, static_cast<int>(percent - p));
    if (!*percent)
      break;
    p = percent + 1;
    if (*p == '%') {
      result.append("%");
      ++p;
    } else if (!writePlaceholder(result, &p, first, nArgs)) {
      // p still stands right after the '%', so the next round copies the rest as text: "%S"
      // becomes "%%S".
      result.append("%%");
      bad = true;
    }
  }
  // text may lie in out's own buffer, which the assignment frees.
  if (bad)
    locLog.error("Bad loc string for args - %s", input);
  out = std::move(result);
  return out;
}

} // namespace loc
