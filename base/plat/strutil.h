// Text utilities on NUL-terminated byte strings: UTF-8-safe fixed-buffer appends, null-safe
// comparisons, in-place tokenisers and trimming, and wiping of memory that held secrets.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/plat/String.h"

namespace plat {

// Fixed-buffer appends. bufSize includes the terminator; a text that does not fit is cut before
// any UTF-8 character that would not fit whole, and the buffer always stays terminated.
void strBufAppend(char* buf, int bufSize, const char* src, int srcLen = -1);
void strBufAppendV(char* buf, int bufSize, const char* fmt, va_list args);
void strBufAppendF(char* buf, int bufSize, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
template <int N>
char* strBufAppendF(char (&buf)[N], const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Appends count copies of the code point, as many whole copies as fit.
void strBufAppendCodePoint(char* buf, int bufSize, int codePoint, int count);
// Plain byte copy of at most dstSize - 1 bytes; returns strlen(src).
int strBufCopy(char* dst, const char* src, int dstSize);

int strLen(const char* s);
// Bytes before the first NUL, at most len (len < 0: no limit).
int strnLen(const char* s, int len);
// new[] copy of strnLen(s, len) bytes; null for null.
char* strDup(const char* s, int len = -1);
char* strDupMalloc(const char* s);
// strcmp over unsigned bytes; null orders before every text.
int strCompare(const char* a, const char* b);
bool strStartsWith(const char* s, const char* prefix);
bool strStartsWithNoCase(const char* s, const char* prefix);
bool strEndsWith(const char* s, const char* suffix);
bool strEndsWithNoCase(const char* s, const char* suffix);
// Whether c occurs in s before its NUL and before end (end may be null).
bool strContainsChar(const char* s, const char* end, char c);
// strcasestr; s itself when s is null or pattern is null or empty.
char* strCaseFind(char* s, const char* pattern);
void strRemoveChars(char* s, const char* chars);
bool strHasNonBlank(const char* s);
void strTrimLeft(char* s);
void strTrimRight(char* s);
uint64_t hashFnv1a64(const char* s);
void appendUnique(std::vector<String>& list, const char* s);

// Tokenisers: cut the token at the cursor in place and move the cursor behind its separator;
// the cursor becomes null after the last token. collapse skips runs of separators.
char* nextToken(char** cursor, char sep, bool collapse);
char* nextTokenAny(char** cursor, const char* seps, char* foundSep, bool collapse);
char* nextTokenStr(char** cursor, const char* sepText, bool collapse);
// Returns the text after the last sep and leaves the part before it at the cursor.
char* splitLast(char** cursor, char sep);

struct StringLess {
  bool operator()(const String& a, const String& b) const { return strCompare(a.buf, b.buf) < 0; }
};
using StringSet = std::set<String, StringLess>;
// Inserts every token of text (empty ones included) into the set.
void splitToSet(const char* text, StringSet& set, char sep);
// The non-empty pieces of text between seps, in their order.
std::vector<std::string> splitNonEmpty(const std::string& text, char sep);

// Memory that held secrets.
void wipeMemory(void* p, size_t len);
// Compares every byte whatever the first difference.
bool secureCompare(const void* a, const void* b, size_t len);
void secureCopy(void* dst, const void* src, size_t len);

// An owned text that is zeroed before it is released or replaced.
class SecureString {
public:
  SecureString() = default;
  SecureString(const SecureString&) = delete;
  SecureString& operator=(const SecureString&) = delete;
  SecureString(SecureString&& other) noexcept : buf(other.buf) { other.buf = nullptr; }
  SecureString& operator=(SecureString&& other) noexcept {
    if (this != &other) {
      adopt(other.buf);
      other.buf = nullptr;
    }
    return *this;
  }
  ~SecureString() { adopt(nullptr); }

  void adopt(char* s);
  void assign(const char* src, int len = -1);
  const char* get() const { return buf; }

private:
  char* buf = nullptr;
};

template <int N>
char* strBufAppendF(char (&buf)[N], const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  strBufAppendV(buf, N, fmt, args);
  va_end(args);
  return buf;
}

} // namespace plat
