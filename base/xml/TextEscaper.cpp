/*
 * Escapes in two passes: the first measures the result, the second writes it into a buffer that is
 * replaced only when too small. Both passes ask entity(), so the measured length and the written
 * bytes agree.
 */
#include "base/xml/TextEscaper.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/plat/Assertion.h"
#include "base/plat/utf8.h"

namespace xml {

namespace {

const char* entity(char c) {
  switch (c) {
  case '&':
    return "&amp;";
  case '<':
    return "&lt;";
  case '>':
    return "&gt;";
  case '"':
    return "&quot;";
  case '\'':
    return "&apos;";
  default:
    return nullptr;
  }
}

} // namespace

TextEscaper::~TextEscaper() {
  free(buffer);
}

const char* TextEscaper::escape(const char* text) {
  if (!text)
    return "";
  // Declared outside the if because text may point into it until the copy is finished.
  plat::String repaired;
  if (!plat::isValidUtf8(text))
    text = (repaired = plat::sanitiseUtf8(text)).buf;
  int64_t length = 0;
  for (const char* p = text; *p; ++p) {
    const char* e = entity(*p);
    length += e ? static_cast<int64_t>(strlen(e)) : 1;
  }
  PLAT_ASSERT(length < INT32_MAX);
  if (capacity < length + 1) {
    // The old contents are not needed, so free and malloc avoid the copying that realloc might do.
    free(buffer);
    buffer = nullptr;
    capacity = 0;
    char* p = static_cast<char*>(malloc(length + 1));
    PLAT_ASSERT(p);
    buffer = p;
    capacity = static_cast<int>(length + 1);
  }
  char* q = buffer;
  for (const char* p = text; *p; ++p) {
    if (const char* e = entity(*p)) {
      size_t n = strlen(e);
      memcpy(q, e, n);
      q += n;
    } else {
      *q++ = *p;
    }
  }
  *q = '\0';
  return buffer;
}

} // namespace xml
