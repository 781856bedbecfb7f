/*
 * Copies the text in one pass, cutting at each '$', reading the name after it and appending the
 * value straight to the output, which is why inserted text is not scanned again.
 */
#include "base/plat/expandVariables.h"

#include <cstdlib>
#include <cstring>

#include "base/plat/Exception.h"

namespace plat {

namespace {

bool isNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

} // namespace

DString expandVariables(const char* text, const VariableMap* vars, bool failIfUnknown,
                        bool useEnvironment) {
  DString out;
  out.reserve(strLen(text) + 1);
  const char* p = text;
  while (p && *p) {
    const char* dollar = strchr(p, '$');
    if (!dollar) {
      out.append(p);
      break;
    }
    out.append(p, static_cast<int>(dollar - p));
    p = dollar + 1;
    String name;
    if (*p == '{') {
      const char* close = strchr(p + 1, '}');
      const char* nameEnd = close ? close : p + strlen(p);
      // p stands on the '{': for "{HOME}x" the closing brace is 5 bytes on, so the name has 5 - 1
      // = 4 bytes.
      name = String(p + 1, static_cast<int>(nameEnd - p - 1));
      p = close ? close + 1 : nameEnd;
      // An unclosed "${" does not count as "${}"; it goes on to the lookup with an empty name.
      if (close && !*name.buf) {
        out.append("$");
        continue;
      }
    } else if (*p == '$') {
      out.append("$");
      ++p;
      continue;
    } else {
      const char* nameEnd = p;
      while (isNameByte(*nameEnd))
        ++nameEnd;
      // p is already past the '$', so continuing drops only that byte.
      if (nameEnd == p)
        continue;
      name = String(p, static_cast<int>(nameEnd - p));
      p = nameEnd;
    }
    if (vars) {
      auto found = vars->find(name);
      if (found != vars->end()) {
        out.append(found->second.buf);
        continue;
      }
    }
    const char* value = useEnvironment ? getenv(name.buf) : nullptr;
    if (!value && failIfUnknown)
      throw Exception(formatted, "unknown environment variable: %s", name.buf);
    out.append(value);
  }
  return out;
}

} // namespace plat
