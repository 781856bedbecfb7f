/*
 * Decodes, checks, repairs, measures and converts UTF-8 text, and matches '*' patterns on raw
 * bytes. Validation, repair, width and conversion to Latin-1 share one loop: test atEnd, then let
 * nextChar decode one character. nextChar moves the pointer by at least one byte even when it
 * fails, so these loops always end. Converted bytes gather in a vector, which toString or toMBuf
 * turns into the result type. Stepping back and snapping ranges look only at continuation bits and
 * decode nothing.
 */
#include "base/plat/utf8.h"

#include <cctype>
#include <cstdarg>
#include <cstring>
#include <cwchar>
#include <vector>

#include "base/plat/Assertion.h"
#include "base/plat/strutil.h"

namespace plat {

namespace {

bool isContinuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// The end test comes first, so the byte at end is not read and need not be a NUL.
bool atEnd(const char* p, const char* end) {
  return (end && p >= end) || *p == '\0';
}

// Without an end the NUL does the bounding: it is not a continuation byte, so decoding stops on
// it. The cap at 4, the longest sequence, comes before the cast so that a long remainder cannot
// overflow int.
int availFrom(const char* p, const char* end) {
  if (!end)
    return 4;
  long n = end - p;
  return n > 4 ? 4 : static_cast<int>(n);
}

// Decodes the character at *p (ASCII or multi-byte) and advances *p; -1 for an invalid attempt.
int nextChar(const char** p, const char* end) {
  unsigned char lead = static_cast<unsigned char>(**p);
  // Measured before the step below, because the count includes the lead byte.
  int avail = availFrom(*p, end);
  ++*p;
  if (lead < 0x80)
    return lead;
  return decodeUtf8Char(static_cast<char>(lead), p, avail);
}

// Appends code point cp (or U+FFFD for -1) to out.
void appendChar(std::vector<char>& out, int cp) {
  if (cp < 0)
    cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
    return;
  }
  char buf[4];
  char* q = buf;
  encodeUtf8Char(cp, &q);
  out.insert(out.end(), buf, q);
}

String toString(const std::vector<char>& bytes, int* outLen) {
  if (outLen)
    *outLen = static_cast<int>(bytes.size());
  return String(bytes.empty() ? "" : bytes.data(), static_cast<int>(bytes.size()));
}

} // namespace

int decodeUtf8Char(char leadChar, const char** p, int avail) {
  unsigned char lead = static_cast<unsigned char>(leadChar);
  int n;
  if (lead < 0x80)
    return -1;
  if ((lead & 0xE0) == 0xC0)
    n = 2;
  else if ((lead & 0xF0) == 0xE0)
    n = 3;
  else if ((lead & 0xF8) == 0xF0)
    n = 4;
  else
    return -1;
  // Fails before consuming a continuation byte, so a character cut off by end fails once per
  // remaining byte: E2 82 just before end gives two failures.
  if (avail < n)
    return -1;
  // The shift strips the length marker from the lead. For E2 82 AC, n is 3 and the mask 0x0F, so
  // cp runs 0x2, 0x82, 0x20AC.
  int cp = lead & (0x7F >> n);
  for (int i = 1; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(**p);
    // The offending byte is left unconsumed, so the caller resumes at it and an ASCII character
    // after a broken sequence survives.
    if (!isContinuation(c))
      return -1;
    ++*p;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Smallest code point that needs n bytes, indexed by n; C0 80 decodes to 0, below 0x80, and is
  // overlong. These checks run after the whole sequence is consumed, so a complete but forbidden
  // character counts as one failure.
  static const int shortest[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0xFDD0 && cp <= 0xFDEF) ||
      (cp & 0xFFFE) == 0xFFFE || cp < shortest[n])
    return -1;
  return cp;
}

void encodeUtf8Char(int cp, char** out) {
  if (cp < 0 || cp > 0x10FFFF)
    throw Exception("Unicode out of range");
  unsigned char* q = reinterpret_cast<unsigned char*>(*out);
  // There is no one-byte form here: 0x41 would come out as C1 81, which is why appendChar writes
  // ASCII itself.
  if (cp < 0x800) {
    *q++ = static_cast<unsigned char>(0xC0 | (cp >> 6));
  } else if (cp < 0x10000) {
    *q++ = static_cast<unsigned char>(0xE0 | (cp >> 12));
    *q++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
  } else {
    *q++ = static_cast<unsigned char>(0xF0 | (cp >> 18));
    *q++ = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    *q++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
  }
  *q++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  *out = reinterpret_cast<char*>(q);
}

// A null text counts as valid. Bytes after the first NUL are not examined, even when end lies
// beyond it.
bool isValidUtf8(const char* s, const char* end) {
  if (!s)
    return true;
  const char* p = s;
  while (!atEnd(p, end))
    if (nextChar(&p, end) < 0)
      return false;
  return true;
}

String sanitiseUtf8(const char* s, const char* end, int maxBytes) {
  std::vector<char> out;
  const char* p = s;
  while (p && !atEnd(p, end)) {
    size_t before = out.size();
    appendChar(out, nextChar(&p, end));
    // The size is tested after appending and the whole character is taken back, so the cut never
    // splits one. With a limit of 4, "a", a two-byte and a three-byte character reach 1, 3 and 6
    // bytes, and the result keeps 3.
    if (maxBytes >= 0 && out.size() > static_cast<size_t>(maxBytes)) {
      out.resize(before);
      break;
    }
  }
  return toString(out, nullptr);
}

int utf8DisplayWidth(const char* s, const char* end) {
  int width = 0;
  const char* p = s;
  while (p && !atEnd(p, end)) {
    int cp = nextChar(&p, end);
    if (cp < 0)
      break;
    // wcwidth follows the current LC_CTYPE locale and gives -1 for characters it cannot print;
    // those count as one column.
    int w = wcwidth(static_cast<wchar_t>(cp));
    width += w < 0 ? 1 : w;
  }
  return width;
}

void utf8StepBack(const char** cursor, const char* limit) {
  const char* p = *cursor;
  const char* floor = limit ? limit : p - 4;
  if (p <= floor)
    return;
  --p;
  // The floor also stops a run of stray continuation bytes, so the cursor may then rest on one of
  // them.
  while (p > floor && isContinuation(static_cast<unsigned char>(*p)))
    --p;
  *cursor = p;
}

// Both ends move forward. In "a", a three-byte character, "b", position 2 with length 1 becomes
// position 4, length 1; position 0 with length 2 grows to length 4, taking in the whole character.
void utf8CharRange(const char* s, int* pos, int* len) {
  int total = strLen(s);
  if (*pos < 0)
    *pos = 0;
  if (*pos > total)
    *pos = total;
  while (*pos < total && isContinuation(static_cast<unsigned char>(s[*pos])))
    ++*pos;
  if (!len)
    return;
  // Tested after pos has moved, so the length counts from the snapped start.
  if (*len < 0 || *pos + *len > total)
    *len = total - *pos;
  int stop = *pos + *len;
  while (stop < total && isContinuation(static_cast<unsigned char>(s[stop])))
    ++stop;
  *len = stop - *pos;
}

namespace {

std::vector<char> toLatin1(const char* utf8, int len) {
  std::vector<char> out;
  const char* end = utf8 && len >= 0 ? utf8 + len : nullptr;
  const char* p = utf8;
  while (p && !atEnd(p, end)) {
    int cp = nextChar(&p, end);
    // U+0080 also passes here as byte 0x80, the byte used for the euro, so it comes back from
    // fromLatin1 as the euro.
    if (cp >= 0 && cp < 256)
      out.push_back(static_cast<char>(cp));
    else if (cp == 0x20AC)
      out.push_back(static_cast<char>(0x80));
    else
      out.push_back('?');
  }
  return out;
}

std::vector<char> fromLatin1(const char* latin1, int len) {
  std::vector<char> out;
  int n = strnLen(latin1, len);
  for (int i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(latin1[i]);
    appendChar(out, c == 0x80 ? 0x20AC : c);
  }
  return out;
}

MBuf<char> toMBuf(const std::vector<char>& bytes) {
  MBuf<char> block;
  if (!bytes.empty()) {
    char* data = new char[bytes.size()];
    memcpy(data, bytes.data(), bytes.size());
    block.adopt(static_cast<int>(bytes.size()), data);
  }
  return block;
}

} // namespace

String utf8ToLatin1(const char* utf8, int len, int* outLen) {
  return toString(toLatin1(utf8, len), outLen);
}

MBuf<char> utf8ToLatin1MBuf(int len, const char* utf8) {
  return toMBuf(toLatin1(utf8, len));
}

String latin1ToUtf8(const char* latin1, int len, int* outLen) {
  return toString(fromLatin1(latin1, len), outLen);
}

MBuf<char> latin1ToUtf8MBuf(int len, const char* latin1) {
  return toMBuf(fromLatin1(latin1, len));
}

String escapeForLog(const char* text, char escape) {
  int n = strLen(text);
  std::vector<char> out;
  // Four output bytes per input byte is the worst case: escape, 'M', '^' and the character.
  out.reserve(4 * n + 1);
  const char* p = text;
  const char* end = text + n;
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      ++p;
      if (c == static_cast<unsigned char>(escape)) {
        out.push_back(escape);
        out.push_back(escape);
      } else if (c >= 0x20 && c < 0x7F) {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back(escape);
        out.push_back('^');
        // Flipping bit 0x40 gives caret notation: tab 0x09 becomes 'I', DEL 0x7F becomes '?'.
        out.push_back(static_cast<char>(c ^ 0x40));
      }
      continue;
    }
    const char* start = p;
    if (nextChar(&p, end) >= 0) {
      out.insert(out.end(), start, p);
      continue;
    }
    // Covers each byte nextChar consumed for the failed character, the lead and any accepted
    // continuation bytes, so nothing drops out of the log.
    for (const char* q = start; q < p; ++q) {
      unsigned char b = static_cast<unsigned char>(*q);
      out.push_back(escape);
      if (b >= 0x80)
        out.push_back('M');
      unsigned char v = b & 0x7F;
      if (v <= 0x20 || v == 0x7F) {
        out.push_back('^');
        out.push_back(static_cast<char>(v ^ 0x40));
      } else {
        out.push_back('-');
        out.push_back(static_cast<char>(v));
      }
    }
  }
  return toString(out, nullptr);
}

namespace {

bool sameByte(char a, char b, bool caseSensitive) {
  if (caseSensitive)
    return a == b;
  // tolower is undefined for negative values other than EOF, hence the casts for bytes from 0x80
  // up.
  return tolower(static_cast<unsigned char>(a)) == tolower(static_cast<unsigned char>(b));
}

// Linear backtracking: only the most recent '*' is ever retried, one text byte further each time,
// which gives the same answer as trying every position for every '*' without the exponential cost
// of patterns with many stars.
bool matchFrom(const char* pattern, const char* text, bool caseSensitive) {
  const char* afterStar = nullptr;
  const char* starText = nullptr;
  while (*text) {
    if (*pattern == '*') {
      afterStar = ++pattern;
      starText = text;
    } else if (*pattern && sameByte(*pattern, *text, caseSensitive)) {
      ++pattern;
      ++text;
    } else if (afterStar) {
      // Gives the last star one more text byte and restarts behind it. For "*ab" on "aab", the 'b'
      // fails at index 1, so matching restarts at index 1 and succeeds.
      pattern = afterStar;
      text = ++starText;
    } else {
      return false;
    }
  }
  // The text is used up; only stars, which can match nothing, may remain in the pattern.
  while (*pattern == '*')
    ++pattern;
  return *pattern == '\0';
}

} // namespace

bool wildcardMatch(const char* pattern, const char* text, bool caseSensitive) {
  if (!pattern || !text)
    return false;
  return matchFrom(pattern, text, caseSensitive);
}

BadUtf8::BadUtf8(const char* text) : Exception(text) {
  checkAssert();
}

BadUtf8::BadUtf8(Formatted, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  strBufAppendV(message, MessageSize, fmt, args);
  va_end(args);
  checkAssert();
}

// Called at the end of both constructors, once message is filled, because the assertion prints it.
void BadUtf8::checkAssert() {
  if (badUtf8Asserts())
    PLAT_FAIL("%s", message);
}

} // namespace plat
