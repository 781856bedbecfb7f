/*
 * Places text and its NUL directly in the stream's window. The NUL is stored at the write position
 * without advancing it, so the next write covers it. printf formats in place, tries once more with
 * the exact size, and formats long texts in separate memory.
 */
#include "base/rdr/TextWriter.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/plat/strutil.h"
#include "base/plat/utf8.h"
#include "base/rdr/OutStream.h"

namespace rdr {

namespace {

// Texts up to this length are formatted in place, into the stream's window.
constexpr int SmallText = 1024;

} // namespace

void TextWriter::makeRoom(int n) {
  if (out->getEnd() - out->getPtr() < n)
    out->overrun(n, 1);
}

void TextWriter::terminate() {
  makeRoom(1);
  *out->getPtr() = 0;
}

void TextWriter::write(const char* text, int len) {
  out->writeBytes(text, plat::strnLen(text, len));
  terminate();
}

void TextWriter::printf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int guess = plat::strLen(fmt);
  bool retried = false;
  for (;;) {
    // The first guess is the length of the format itself; the extra byte holds the NUL.
    makeRoom(guess + 1);
    char* dest = reinterpret_cast<char*>(out->getPtr());
    int room = static_cast<int>(out->getEnd() - out->getPtr());
    // vsnprintf uses up its argument list, so each attempt gets a copy and args stays fresh for
    // the call that formats aside.
    va_list attempt;
    va_copy(attempt, args);
    int n = vsnprintf(dest, room, fmt, attempt);
    va_end(attempt);
    if (n < 0) {
      if (guess > (1 << 26)) {
        va_end(args);
        throw plat::Exception(plat::formatted, "TextWriter::printf(%s): formatting failed", fmt);
      }
      guess = std::max(2 * guess, 1);
      continue;
    }
    // Strictly less, because the NUL needs a byte too: in a room of 5, 4 characters fit and 5
    // would be cut.
    if (n < room) {
      out->setPtr(out->getPtr() + n);
      break;
    }
    if (retried || n >= SmallText) {
      // Formatted aside: a buffered stream's window may never show a long text whole.
      std::unique_ptr<char[]> text(new char[n + 1]);
      vsnprintf(text.get(), n + 1, fmt, args);
      out->writeBytes(text.get(), n);
      terminate();
      break;
    }
    guess = n;
    retried = true;
  }
  va_end(args);
}

void TextWriter::repeat(int codePoint, int count) {
  if (count <= 0)
    return;
  if (codePoint < 0x80) {
    while (count > 0) {
      if (out->getPtr() == out->getEnd())
        out->overrun(1, count);
      int n = std::min(count, static_cast<int>(out->getEnd() - out->getPtr()));
      memset(out->getPtr(), codePoint, n);
      out->setPtr(out->getPtr() + n);
      count -= n;
    }
  } else {
    char encoded[4];
    char* encodedEnd = encoded;
    // Moves encodedEnd past the bytes it stores, which gives the length of one copy.
    plat::encodeUtf8Char(codePoint, &encodedEnd);
    for (int i = 0; i < count; ++i)
      out->writeBytes(encoded, static_cast<int>(encodedEnd - encoded));
  }
  terminate();
}

} // namespace rdr
