/*
 * Implements a string that owns its new[] buffer and keeps null apart from empty. Copies duplicate
 * the buffer, while moves, adopt and release hand it over.
 */
#include "base/plat/String.h"

#include <cctype>

#include "base/plat/strutil.h"

namespace plat {

String::String(const char* text) : buf(strDup(text)) {}

String::String(const char* text, int len) : buf(strDup(text, len)) {}

String::String(const String& other) : buf(strDup(other.buf)) {}

String& String::operator=(const String& other) {
  if (this != &other) {
    char* copy = strDup(other.buf);
    delete[] buf;
    buf = copy;
  }
  return *this;
}

String& String::operator=(String&& other) noexcept {
  if (this != &other) {
    delete[] buf;
    buf = std::exchange(other.buf, nullptr);
  }
  return *this;
}

String& String::operator=(const char* text) {
  // Duplicates before deleting, since text may point into this string's own buffer.
  char* copy = strDup(text);
  delete[] buf;
  buf = copy;
  return *this;
}

String::~String() {
  delete[] buf;
}

String String::adopt(char* owned) {
  String s;
  s.buf = owned;
  return s;
}

void String::toLower() {
  // The loop condition lets null pass untouched. The cast matters because tolower is undefined for
  // negative char values.
  for (char* p = buf; p && *p; ++p)
    *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
}

void String::toUpper() {
  for (char* p = buf; p && *p; ++p)
    *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
}

void String::toLowerAscii() {
  for (char* p = buf; p && *p; ++p)
    if (*p >= 'A' && *p <= 'Z')
      *p = static_cast<char>(*p - 'A' + 'a');
}

void String::toUpperAscii() {
  for (char* p = buf; p && *p; ++p)
    if (*p >= 'a' && *p <= 'z')
      *p = static_cast<char>(*p - 'a' + 'A');
}

void String::insertEvery(char sep, int n) {
  if (!buf || n <= 0)
    return;
  int len = strLen(buf);
  // Using len - 1 avoids a separator at the end: with n = 3, seven characters get 6 / 3 = 2
  // ("abc,def,g") and six get 5 / 3 = 1 ("abc,def").
  int seps = len > 0 ? (len - 1) / n : 0;
  char* out = new char[len + seps + 1];
  char* q = out;
  for (int i = 0; i < len; ++i) {
    if (i > 0 && i % n == 0)
      *q++ = sep;
    *q++ = buf[i];
  }
  *q = '\0';
  delete[] buf;
  buf = out;
}

} // namespace plat
