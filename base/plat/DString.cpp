/*
 * Builds text in a heap buffer that grow enlarges and the appending and editing calls keep
 * NUL-terminated. The length is counted from the buffer at each call, not stored, so the text ends
 * at its first NUL. A null buffer goes with a capacity of 0, and grow relies on that pair for a
 * first allocation. Arguments that may lie in the string's own buffer are either copied first or
 * read while the replaced buffer is still held.
 */
#include "base/plat/DString.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <new>

#include "base/plat/Assertion.h"
#include "base/plat/strutil.h"
#include "base/plat/utf8.h"

namespace plat {

namespace {

// The largest buffer the growth rule can make in an int.
constexpr int64_t MaxCapacity = int64_t(1) << 30;

} // namespace

DString::DString(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  appendFormatV(fmt, args);
  va_end(args);
}

DString::DString(const DString& other) : capacity(other.capacity) {
  if (other.buf) {
    buf = new char[capacity];
    memcpy(buf, other.buf, capacity);
  }
}

DString::DString(DString&& other) noexcept
    : buf(std::exchange(other.buf, nullptr)), capacity(std::exchange(other.capacity, 0)) {}

DString& DString::operator=(const DString& other) {
  if (this != &other) {
    // The copy is allocated before anything is given up, so a failed new leaves this string as it
    // was.
    DString copy(other);
    *this = std::move(copy);
  }
  return *this;
}

DString& DString::operator=(DString&& other) noexcept {
  if (this != &other) {
    delete[] buf;
    buf = std::exchange(other.buf, nullptr);
    capacity = std::exchange(other.capacity, 0);
  }
  return *this;
}

int DString::length() const {
  return strLen(buf);
}

char* DString::release() {
  capacity = 0;
  return std::exchange(buf, nullptr);
}

// Expects n of at least 1. The size check comes before any change, so a refused size leaves the
// text intact.
std::unique_ptr<char[]> DString::grow(int64_t n) {
  if (buf && capacity >= n)
    return nullptr;
  if (n > MaxCapacity)
    throw std::bad_alloc();
  // n is at most 2^30 here, so the doubling cannot overflow an int: n = 17 goes 8, 16, 32.
  int size = 8;
  while (size < n)
    size <<= 1;
  char* fresh = new char[size];
  if (buf)
    memcpy(fresh, buf, capacity);
  // n exceeds the old capacity here, so both writes land beyond the copied bytes. For a first
  // buffer capacity is 0, and this makes the text empty.
  fresh[capacity] = '\0';
  fresh[n - 1] = '\0';
  std::unique_ptr<char[]> old(buf);
  buf = fresh;
  capacity = size;
  return old;
}

void DString::setExact(const char* text, int len) {
  char* exact = new char[len + 1];
  memcpy(exact, text, len);
  exact[len] = '\0';
  delete[] buf;
  buf = exact;
  capacity = len + 1;
}

bool DString::isInside(const char* p) const {
  // std::less_equal orders even pointers into unrelated arrays, which the built-in <= does not
  // promise.
  std::less_equal<const char*> le;
  return p && buf && le(buf, p) && le(p, buf + capacity - 1);
}

DString& DString::append(const char* s, int len) {
  if (!s)
    return *this;
  int n = strnLen(s, len);
  int used = length();
  // Held until the return because s may point into the replaced buffer.
  std::unique_ptr<char[]> old = grow(int64_t(used) + n + 1);
  memmove(buf + used, s, n);
  buf[used + n] = '\0';
  return *this;
}

DString& DString::appendFormat(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  appendFormatV(fmt, args);
  va_end(args);
  return *this;
}

DString& DString::appendFormatV(const char* fmt, va_list args) {
  if (!fmt)
    fmt = "";
  int used = length();
  int64_t guess = strLen(fmt);
  for (;;) {
    grow(used + guess + 1);
    int room = capacity - used;
    va_list attempt;
    // vsnprintf uses up its va_list, so each pass needs a fresh copy.
    va_copy(attempt, args);
    int written = vsnprintf(buf + used, room, fmt, attempt);
    va_end(attempt);
    if (written >= 0 && written < room)
      return *this;
    // A cut-off attempt has overwritten the old terminator; putting it back restores the text
    // before the throw or retry.
    buf[used] = '\0';
    // The C library reports an error only for what more room cannot cure (a bad conversion or
    // an output beyond INT_MAX), so retrying with a doubled guess would only exhaust memory.
    if (written < 0)
      throw Exception(formatted, "Cannot format \"%s\"", fmt);
    guess = written;
  }
}

void DString::reserve(int size) {
  if (size > 0)
    grow(size);
}

DString& DString::appendCodePoint(unsigned codePoint, int count) {
  if (count <= 0)
    return *this;
  // Encoding comes before grow, so a rejected code point changes nothing.
  char encoded[4];
  char* end = encoded;
  if (codePoint < 0x80)
    *end++ = static_cast<char>(codePoint);
  else
    encodeUtf8Char(codePoint > 0x10FFFF ? -1 : static_cast<int>(codePoint), &end);
  int bytes = static_cast<int>(end - encoded);
  int used = length();
  grow(used + int64_t(bytes) * count + 1);
  char* out = buf + used;
  if (bytes == 1) {
    memset(out, encoded[0], count);
    out += count;
  } else {
    for (int i = 0; i < count; ++i, out += bytes)
      memcpy(out, encoded, bytes);
  }
  *out = '\0';
  return *this;
}

DString& DString::appendReplacing(const char* text, const char* find, const char* replacement) {
  int findLen = strLen(find);
  PLAT_ASSERT(findLen);
  if (!text)
    return *this;
  String own;
  if (isInside(text))
    text = (own = text).buf;
  const char* p = text;
  // Only the source is searched, so a replacement that contains find is not replaced again.
  for (const char* hit; (hit = strstr(p, find)) != nullptr; p = hit + findLen) {
    append(p, static_cast<int>(hit - p));
    append(replacement);
  }
  return append(p);
}

DString& DString::replaceAll(const char* find, const char* replacement) {
  if (!buf)
    return *this;
  // Starting with the same capacity keeps the result from shrinking, and the old buffer stays
  // readable until the final move.
  DString fresh;
  fresh.buf = new char[capacity];
  fresh.buf[0] = '\0';
  fresh.capacity = capacity;
  fresh.appendReplacing(buf, find, replacement);
  return *this = std::move(fresh);
}

DString& DString::replace(int start, int end, const char* s, int len) {
  int textLen = length();
  if (start < 0 || end < start || end > textLen)
    return *this;
  // The tail shift below could overwrite an s that lies in this text.
  String own;
  if (isInside(s))
    s = (own = String(s, len)).buf;
  int n = strnLen(s, len);
  grow(int64_t(textLen) - (end - start) + n + 1);
  // Moves the tail with its terminator before s fills the gap.
  memmove(buf + start + n, buf + end, textLen - end + 1);
  if (n > 0)
    memcpy(buf + start, s, n);
  return *this;
}

bool DString::repairUtf8() {
  if (isValidUtf8(buf))
    return false;
  String repaired = sanitiseUtf8(buf);
  setExact(repaired.buf, strLen(repaired.buf));
  return true;
}

DString& DString::wordWrap(int width, int indent) {
  if (!buf)
    return *this;
  DString out;
  out.reserve(capacity);
  auto blanks = [&out](int n) {
    if (n > 0)
      out.appendCodePoint(' ', n);
  };
  const char* p = buf;
  // Blanks wait in pending until the next word decides whether they are printed or give way to a
  // line break; those ending the text are dropped.
  int pending = static_cast<int>(strspn(p, " "));
  p += pending;
  int column = 0;
  while (*p) {
    const char* wordEnd = p + strcspn(p, " \n");
    int wordWidth = utf8DisplayWidth(p, wordEnd);
    // A word at column 0 stays there however wide it is, which avoids an empty line before it. For
    // "aaa bbb ccc" at width 7, bbb ends at 3 + 1 + 3 = 7 and stays, while ccc would end at 11 and
    // wraps.
    if (column > 0 && int64_t(column) + pending + wordWidth > width) {
      out.append("\n");
      blanks(indent);
      column = indent + wordWidth;
    } else {
      blanks(pending);
      column += pending + wordWidth;
    }
    out.append(p, static_cast<int>(wordEnd - p));
    p = wordEnd;
    pending = 0;
    // Blanks right after a newline follow an empty word, so they become pending at column 0 and
    // the line keeps its own indentation.
    if (*p == ' ') {
      pending = static_cast<int>(strspn(p, " "));
      p += pending;
    } else if (*p == '\n') {
      out.append("\n");
      column = 0;
      ++p;
    }
  }
  setExact(out.str(), out.length());
  return *this;
}

// Even empty output makes a buffer, so there is one to adopt.
String formatString(const char* fmt, ...) {
  DString text;
  va_list args;
  va_start(args, fmt);
  text.appendFormatV(fmt, args);
  va_end(args);
  return String::adopt(text.release());
}

} // namespace plat
