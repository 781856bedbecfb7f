// UTF-8 as the system understands it: strict validity (no surrogates, overlong forms or
// noncharacters), repair with U+FFFD, display width, Latin-1 conversion, log escaping and the
// '*' wildcard match of log-source patterns.
#pragma once

#include "base/plat/Exception.h"
#include "base/plat/MBuf.h"
#include "base/plat/String.h"

namespace plat {

// Decodes the multi-byte character whose lead byte was already read; *p is just past the lead and
// is advanced over each accepted continuation byte. avail counts the lead (4 when unbounded).
// Returns the code point or -1.
int decodeUtf8Char(char lead, const char** p, int avail);
// Writes a code point from 0x80 to 0x10FFFF at *out and advances it; above that throws
// "Unicode out of range".
void encodeUtf8Char(int codePoint, char** out);

// Texts end at their NUL or at end, whichever comes first (end may be null).
bool isValidUtf8(const char* s, const char* end = nullptr);
// A copy with every invalid sequence replaced by U+FFFD, never longer than maxBytes (-1: no limit).
String sanitiseUtf8(const char* s, const char* end = nullptr, int maxBytes = -1);
int utf8DisplayWidth(const char* s, const char* end = nullptr);
// Moves *cursor back over one character, never below limit (null: at most four bytes).
void utf8StepBack(const char** cursor, const char* limit);
// Snaps a byte range to whole characters; len may be null, or negative for "to the end".
void utf8CharRange(const char* s, int* pos, int* len);

// Latin-1 conversions for X11 STRING data; len < 0 means up to the NUL. Characters outside
// Latin-1 and invalid sequences become '?'; the euro sign maps to and from 0x80.
String utf8ToLatin1(const char* utf8, int len, int* outLen);
MBuf<char> utf8ToLatin1MBuf(int len, const char* utf8);
String latin1ToUtf8(const char* latin1, int len, int* outLen);
MBuf<char> latin1ToUtf8MBuf(int len, const char* latin1);

// Control characters, DEL, invalid bytes and the escape character itself written visibly.
String escapeForLog(const char* text, char escape);
// '*' matches any run of bytes; caseSensitive false compares through the locale's tolower.
bool wildcardMatch(const char* pattern, const char* text, bool caseSensitive);

class BadUtf8 : public Exception {
public:
  explicit BadUtf8(const char* text);
  BadUtf8(Formatted, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

private:
  void checkAssert();
};

// Whether bad UTF-8 fails an assertion instead of throwing (the _BadUtf8Assert setting).
bool badUtf8Asserts();

} // namespace plat
