/*
 * Converts text to and from percent escapes. Decoding rewrites a copy of the input, and encoding
 * fills a new buffer sized for the worst case.
 */
#include "base/plat/percentCoding.h"

#include <cstdio>

#include "base/plat/BinToHex.h"
#include "base/plat/Exception.h"
#include "base/plat/strutil.h"

namespace plat {

namespace {

bool isKept(unsigned char c, bool encodeNonAscii) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '*' || c == '-' || c == '.' || c == '_' || (c >= 0x80 && !encodeNonAscii);
}

} // namespace

String percentDecode(const char* text, bool plusAsSpace) {
  if (!text)
    return String();
  String out(text);
  // Three input characters shrink to one byte, so the write position never passes the read
  // position's offset and the copy is large enough.
  char* q = out.buf;
  for (const char* p = text; *p; ++p) {
    if (*p == '%') {
      uint8_t byte;
      // A decoded NUL would silently cut the text short.
      if (!hexToBytes(p + 1, 1, &byte) || byte == 0)
        throw Exception("Bad percent encoding");
      *q++ = static_cast<char>(byte);
      // Skips the two digits; the loop's own step skips the '%'.
      p += 2;
    } else {
      *q++ = plusAsSpace && *p == '+' ? ' ' : *p;
    }
  }
  *q = '\0';
  return out;
}

String percentEncode(const char* text, bool encodeNonAscii) {
  if (!text)
    return String();
  int len = strLen(text);
  // Room for every byte becoming three characters, plus the terminator.
  char* out = new char[3 * len + 1];
  char* q = out;
  for (const char* p = text; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (isKept(c, encodeNonAscii))
      *q++ = *p;
    else
      q += snprintf(q, 4, "%%%.2X", c);
  }
  *q = '\0';
  return String::adopt(out);
}

} // namespace plat
