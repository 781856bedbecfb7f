/*
 * Offers C-string helpers of four kinds: appending to fixed buffers, null-tolerant comparing and
 * trimming, splitting, and handling of sensitive memory. The appending functions find the current
 * end of the buffer themselves, and when text is cut they call repairEnd so that no partial UTF-8
 * sequence remains. The three nextToken functions share tokenise, which overwrites separators in
 * the caller's text and keeps its position in the caller's cursor. SecureString wipes its old text
 * through wipeMemory before releasing it.
 */
#include "base/plat/strutil.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "base/plat/utf8.h"

namespace plat {

namespace {

bool isContinuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Length of the sequence a lead byte announces: 2 to 4, or 0 for anything else.
int leadLength(unsigned char c) {
  if ((c & 0xE0) == 0xC0)
    return 2;
  if ((c & 0xF0) == 0xE0)
    return 3;
  if ((c & 0xF8) == 0xF0)
    return 4;
  return 0;
}

// The text ends at term (where the NUL goes); appended bytes start at start. Cuts before a lead
// byte whose sequence would run to or past term, looking back at most four bytes.
void repairEnd(char* start, char* term) {
  char* p = term - 1;
  if (p < start)
    return;
  // Stopping at start keeps the search within the appended bytes, so text that was in the buffer
  // before is left alone.
  char* limit = term - 4 > start ? term - 4 : start;
  while (p > limit && isContinuation(static_cast<unsigned char>(*p)))
    --p;
  int n = leadLength(static_cast<unsigned char>(*p));
  // With C3 A9 cut after C3, the lead is at term - 1 and needs 2 bytes, so it goes. The complete
  // pair starts at term - 2, ends exactly at term and stays.
  if (n > 0 && p + n > term)
    *p = '\0';
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

void strBufAppend(char* buf, int bufSize, const char* src, int srcLen) {
  if (bufSize <= 0)
    return;
  // Looks at no more than bufSize - 1 bytes, so a buffer without a terminator counts as full
  // instead of being read past its end.
  int used = strnLen(buf, bufSize - 1);
  int len = strnLen(src, srcLen);
  if (used + len < bufSize) {
    if (len > 0)
      memcpy(buf + used, src, len);
    buf[used + len] = '\0';
  } else {
    // Appending "d" and a two-byte letter to "abc" with bufSize 6 leaves room for 2: "d" and the
    // lead byte are copied, then the repair drops the lead byte and "abcd" remains.
    int room = bufSize - 1 - used;
    if (room > 0) {
      memcpy(buf + used, src, room);
      buf[used + room] = '\0';
      repairEnd(buf + used, buf + used + room);
    }
  }
  buf[bufSize - 1] = '\0';
}

void strBufAppendV(char* buf, int bufSize, const char* fmt, va_list args) {
  if (bufSize <= 0)
    return;
  int used = strnLen(buf, bufSize - 1);
  // Unlike in strBufAppend, this room includes the terminator, as vsnprintf expects. A result
  // equal to room therefore already means that text was cut.
  int room = bufSize - used;
  int n = vsnprintf(buf + used, room, fmt ? fmt : "", args);
  if (n < 0) {
    // After a formatting error the buffer may lack a terminator, so one is set before its length
    // is taken.
    buf[used + room - 1] = '\0';
    repairEnd(buf + used, buf + used + strLen(buf + used));
  } else if (n >= room) {
    repairEnd(buf + used, buf + bufSize - 1);
  }
  buf[bufSize - 1] = '\0';
}

void strBufAppendF(char* buf, int bufSize, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  strBufAppendV(buf, bufSize, fmt, args);
  va_end(args);
}

void strBufAppendCodePoint(char* buf, int bufSize, int codePoint, int count) {
  if (bufSize <= 0 || count <= 0)
    return;
  char encoded[4];
  char* end = encoded;
  if (codePoint < 0x80)
    *end++ = static_cast<char>(codePoint);
  else
    encodeUtf8Char(codePoint, &end);
  int b = static_cast<int>(end - encoded);
  int used = strnLen(buf, bufSize - 1);
  int room = bufSize - used;
  // Reduces count to whole characters: with 6 bytes of room and 2 per character, (6 - 1) / 2 gives
  // 2. The wide multiplication can't overflow. Since room is at least 1, the division isn't
  // reached when b is 0.
  if (static_cast<long long>(b) * count >= room)
    count = (room - 1) / b;
  char* out = buf + used;
  for (int i = 0; i < count; ++i) {
    memcpy(out, encoded, b);
    out += b;
  }
  *out = '\0';
}

// Returns the full length of src, so a result of dstSize or more tells the caller that the copy
// was cut.
int strBufCopy(char* dst, const char* src, int dstSize) {
  if (dstSize <= 0)
    return strLen(src);
  if (!src || !*src) {
    dst[0] = '\0';
    return 0;
  }
  int len = strLen(src);
  int n = len < dstSize - 1 ? len : dstSize - 1;
  memcpy(dst, src, n);
  dst[n] = '\0';
  return len;
}

int strLen(const char* s) {
  return s ? static_cast<int>(strlen(s)) : 0;
}

int strnLen(const char* s, int len) {
  if (!s)
    return 0;
  // A negative length means the text is terminated. Otherwise at most len bytes are read, so the
  // data needs no terminator.
  if (len < 0)
    return static_cast<int>(strlen(s));
  return static_cast<int>(strnlen(s, static_cast<size_t>(len)));
}

// The copy comes from new[] and must be released with delete[]; strDupMalloc is the counterpart
// for callers that use free.
char* strDup(const char* s, int len) {
  if (!s)
    return nullptr;
  int n = strnLen(s, len);
  char* copy = new char[n + 1];
  memcpy(copy, s, n);
  copy[n] = '\0';
  return copy;
}

char* strDupMalloc(const char* s) {
  return s ? strdup(s) : nullptr;
}

int strCompare(const char* a, const char* b) {
  // Null sorts before every text, even an empty one, and two nulls are equal.
  if (!a || !b)
    return a ? 1 : (b ? -1 : 0);
  return strcmp(a, b);
}

bool strStartsWith(const char* s, const char* prefix) {
  if (!prefix)
    return true;
  if (!s)
    return !*prefix;
  return strncmp(s, prefix, strlen(prefix)) == 0;
}

bool strStartsWithNoCase(const char* s, const char* prefix) {
  if (!prefix)
    return true;
  if (!s)
    return !*prefix;
  return strncasecmp(s, prefix, strlen(prefix)) == 0;
}

namespace {
template <typename Compare>
bool endsWith(const char* s, const char* suffix, Compare compare) {
  if (!suffix)
    return true;
  if (!s)
    return !*suffix;
  size_t len = strlen(s), slen = strlen(suffix);
  // The length test must come first, or the pointer would land before the start of s.
  return slen <= len && compare(s + len - slen, suffix, slen) == 0;
}
} // namespace

bool strEndsWith(const char* s, const char* suffix) {
  return endsWith(s, suffix, strncmp);
}

bool strEndsWithNoCase(const char* s, const char* suffix) {
  return endsWith(s, suffix, strncasecmp);
}

bool strContainsChar(const char* s, const char* end, char c) {
  // Stops at end or at the terminator, whichever comes first; a null end leaves just the
  // terminator.
  for (const char* p = s; p && *p && (!end || p < end); ++p)
    if (*p == c)
      return true;
  return false;
}

char* strCaseFind(char* s, const char* pattern) {
  if (!s || !pattern || !*pattern)
    return s;
  return strcasestr(s, pattern);
}

void strRemoveChars(char* s, const char* chars) {
  if (!s || !chars)
    return;
  char* out = s;
  for (char* p = s; *p; ++p)
    if (!strchr(chars, *p))
      *out++ = *p;
  *out = '\0';
}

bool strHasNonBlank(const char* s) {
  for (const char* p = s; p && *p; ++p)
    if (!isBlank(*p))
      return true;
  return false;
}

void strTrimLeft(char* s) {
  if (!s)
    return;
  char* p = s;
  while (isBlank(*p))
    ++p;
  // The regions overlap, hence memmove; the extra byte moves the terminator along.
  if (p != s)
    memmove(s, p, strlen(p) + 1);
}

void strTrimRight(char* s) {
  if (!s)
    return;
  size_t len = strlen(s);
  while (len > 0 && isBlank(s[len - 1]))
    --len;
  s[len] = '\0';
}

uint64_t hashFnv1a64(const char* s) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char* p = s; p && *p; ++p) {
    // The cast keeps bytes of 0x80 and above from being sign-extended, which would change the hash
    // where char is signed.
    hash ^= static_cast<unsigned char>(*p);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

void appendUnique(std::vector<String>& list, const char* s) {
  for (const String& item : list)
    if (strCompare(item.buf, s) == 0)
      return;
  list.emplace_back(s);
}

namespace {

// The shared tokeniser: sepLen(p) is the length of a separator starting at p, or 0. found
// receives the first byte of the separator that ended the token, or 0 at the end of the text.
template <typename SepLen>
char* tokenise(char** cursor, bool collapse, SepLen sepLen, char* found = nullptr) {
  auto skipSeparators = [&](char* p) {
    // sepLen must not be asked about the terminator: strchr, used by nextTokenAny, finds the NUL
    // too and would report a separator at the end of the text.
    for (int n; *p && (n = sepLen(p)) > 0;)
      p += n;
    return p;
  };
  if (found)
    *found = 0;
  char* s = *cursor;
  if (!s)
    return nullptr;
  if (collapse) {
    s = skipSeparators(s);
    if (!*s) {
      *cursor = nullptr;
      return nullptr;
    }
  }
  char* p = s;
  while (*p && sepLen(p) == 0)
    ++p;
  // This was the last token. The null cursor makes the next call return null, which ends the
  // caller's loop.
  if (!*p) {
    *cursor = nullptr;
    return s;
  }
  int n = sepLen(p);
  // Read before the NUL overwrites the separator.
  if (found)
    *found = *p;
  *p = '\0';
  char* rest = p + n;
  if (collapse) {
    // Without collapse, "a,,b," yields "a", "", "b" and "". With it, the run and the trailing
    // comma vanish here and only "a" and "b" come out.
    rest = skipSeparators(rest);
    if (!*rest)
      rest = nullptr;
  }
  *cursor = rest;
  return s;
}

} // namespace

char* nextToken(char** cursor, char sep, bool collapse) {
  return tokenise(cursor, collapse, [sep](const char* p) { return *p == sep ? 1 : 0; });
}

char* nextTokenAny(char** cursor, const char* seps, char* foundSep, bool collapse) {
  return tokenise(
      cursor, collapse, [seps](const char* p) { return seps && strchr(seps, *p) ? 1 : 0; },
      foundSep);
}

char* nextTokenStr(char** cursor, const char* sepText, bool collapse) {
  size_t n = strLen(sepText);
  return tokenise(cursor, collapse, [sepText, n](const char* p) {
    // An empty or null separator has length 0 and never matches, so the whole text comes back as
    // one token.
    return n > 0 && strncmp(p, sepText, n) == 0 ? static_cast<int>(n) : 0;
  });
}

char* splitLast(char** cursor, char sep) {
  char* s = *cursor;
  if (!s)
    return nullptr;
  // Works from the right and shortens the text each time: "a.b.c" gives "c", then "b", then "a",
  // then null.
  char* last = strrchr(s, sep);
  if (!last) {
    *cursor = nullptr;
    return s;
  }
  *last = '\0';
  return last + 1;
}

void splitToSet(const char* text, StringSet& set, char sep) {
  // Splitting writes into the text, so it runs on a copy. Empty items are inserted too, unlike in
  // splitNonEmpty.
  String copy(text);
  char* cursor = copy.buf;
  while (cursor) {
    char* token = nextToken(&cursor, sep, false);
    if (token)
      set.insert(String(token));
  }
}

std::vector<std::string> splitNonEmpty(const std::string& text, char sep) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    // Treating the end of the text as a separator handles the last item; start then becomes size +
    // 1, which ends the loop.
    if (end == std::string::npos)
      end = text.size();
    if (end > start)
      items.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

void wipeMemory(void* p, size_t len) {
  // volatile keeps the compiler from dropping writes to memory that is not read again, such as a
  // buffer about to be freed.
  volatile unsigned char* q = static_cast<volatile unsigned char*>(p);
  for (size_t i = 0; i < len; ++i)
    q[i] = 0;
}

bool secureCompare(const void* a, const void* b, size_t len) {
  const volatile unsigned char* x = static_cast<const volatile unsigned char*>(a);
  const volatile unsigned char* y = static_cast<const volatile unsigned char*>(b);
  unsigned char diff = 0;
  // Gathers differences without stopping early, so the number of steps depends on len and not on
  // where the first difference lies.
  for (size_t i = 0; i < len; ++i)
    diff |= x[i] ^ y[i];
  return diff == 0;
}

void secureCopy(void* dst, const void* src, size_t len) {
  volatile unsigned char* d = static_cast<volatile unsigned char*>(dst);
  const volatile unsigned char* s = static_cast<const volatile unsigned char*>(src);
  for (size_t i = 0; i < len; ++i)
    d[i] = s[i];
}

void SecureString::adopt(char* s) {
  // Takes over s, which must come from new[] because it is later released with delete[]. It must
  // not be the buffer already held, which is freed here.
  if (buf) {
    wipeMemory(buf, strlen(buf));
    delete[] buf;
  }
  buf = s;
}

void SecureString::assign(const char* src, int len) {
  // The copy is made before adopt wipes the old buffer, so src may point into the text currently
  // held.
  adopt(strDup(src, len));
}

} // namespace plat
