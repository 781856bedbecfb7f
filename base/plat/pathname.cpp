/*
 * Works on path text alone, without asking the file system. normalisedPath is the base: dirName
 * and baseName call it first, so they need not deal with doubled or trailing slashes and can look
 * at the last component only. The name helpers at the end are independent of it and treat their
 * input as one component.
 */
#include "base/plat/pathname.h"

#include <cstring>
#include <vector>

#include "base/plat/strutil.h"

namespace plat {

// No entry is a prefix of another, so at most one can match the start of a name and the order does
// not affect the result.
const char* const reservedDeviceNames[22] = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

namespace {

bool isDotDot(const char* component, int len) {
  return len == 2 && component[0] == '.' && component[1] == '.';
}

// The start of the last component of a normal form and its length.
const char* lastComponent(const char* normal, int* len) {
  const char* slash = strrchr(normal, '/');
  const char* last = slash ? slash + 1 : normal;
  *len = strLen(last);
  return last;
}

} // namespace

String normalisedPath(const char* path) {
  bool absolute = isAbsolutePath(path);
  struct Component {
    const char* text;
    int len;
  };
  // Used as a stack of slices that point into path, so nothing is copied until the result is
  // built.
  std::vector<Component> kept;
  for (const char* p = path; p && *p;) {
    while (*p == '/')
      ++p;
    Component c{p, 0};
    while (*p && *p != '/')
      ++p;
    c.len = static_cast<int>(p - c.text);
    // The length is 0 when only slashes were left, as at the end of "a/".
    if (c.len == 0 || (c.len == 1 && *c.text == '.'))
      continue;
    if (isDotDot(c.text, c.len)) {
      // A ".." already kept can't be cancelled by another: "../a/../../b" keeps "..", drops "a",
      // keeps the second ".." and gives "../../b".
      if (!kept.empty() && !isDotDot(kept.back().text, kept.back().len)) {
        kept.pop_back();
        continue;
      }
      // The parent of the root is the root; a relative path keeps its leading "..".
      if (absolute)
        continue;
    }
    kept.push_back(c);
  }
  // The result is no longer than the input, except for the "." made from an empty one; the extra
  // bytes cover that and the terminator.
  char* out = new char[strLen(path) + 4];
  char* q = out;
  if (absolute)
    *q++ = '/';
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0)
      *q++ = '/';
    memcpy(q, kept[i].text, kept[i].len);
    q += kept[i].len;
  }
  if (q == out)
    *q++ = '.';
  *q = '\0';
  return String::adopt(out);
}

bool isAbsolutePath(const char* path) {
  return path && path[0] == '/';
}

bool isNotRootPath(const char* path) {
  return !path || strcmp(path, "/") != 0;
}

const char* skipLeadingSlashes(const char* path) {
  while (path && *path == '/')
    ++path;
  return path;
}

String dirName(const char* path) {
  String normal = normalisedPath(path);
  int lastLen;
  const char* last = lastComponent(normal.buf, &lastLen);
  // Only relative forms need this, since normalising leaves no ".." in an absolute one. Cutting
  // the end off "../.." would lead down, not up, so one more ".." is appended.
  if (!isAbsolutePath(normal.buf)) {
    if (strcmp(normal.buf, ".") == 0)
      return String("..");
    if (isDotDot(last, lastLen))
      return formatString("%s/..", normal.buf);
  }
  if (last == normal.buf)
    return String(".");
  // cut is the index of the last slash: 2 for "/a/b", giving "/a". For "/a" it is 0, and keeping 1
  // character leaves the root.
  int cut = static_cast<int>(last - normal.buf) - 1;
  return String(normal.buf, cut > 0 ? cut : 1);
}

String baseName(const char* path, const char* suffix) {
  String normal = normalisedPath(path);
  if (strcmp(normal.buf, "/") == 0)
    return normal;
  int lastLen;
  const char* last = lastComponent(normal.buf, &lastLen);
  if (isDotDot(last, lastLen))
    return String(".");
  int suffixLen = strLen(suffix);
  // The strict comparison keeps a name that consists of the suffix alone from becoming empty.
  if (suffix && suffixLen < lastLen && strEndsWithNoCase(last, suffix))
    lastLen -= suffixLen;
  return String(last, lastLen);
}

String sanitisedName(const char* text, char replacement) {
  String name(text);
  if (name.isNull())
    return name;
  for (char* p = name.buf; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '/' || c == 0x7F)
      *p = replacement;
  }
  // As a path component these would name the folder itself or its parent.
  if (!*name.buf || strcmp(name.buf, ".") == 0 || strcmp(name.buf, "..") == 0) {
    // Tested after the replacing loop because that loop can create such a name: "/" with
    // replacement '.' has become "." by now and ends as "_".
    bool usable = replacement != '.' && replacement != '/' && replacement != '\0';
    int len = name.buf[0] ? strLen(name.buf) : 1;
    char* harmless = new char[len + 1];
    memset(harmless, usable ? replacement : '_', len);
    harmless[len] = '\0';
    name = String::adopt(harmless);
  }
  return name;
}

int reservedDeviceNameLength(const char* name) {
  if (!name)
    return 0;
  for (const char* reserved : reservedDeviceNames) {
    if (!strStartsWithNoCase(name, reserved))
      continue;
    int len = strLen(reserved);
    // "com1.txt" gives 4, but "com10" starts with COM1 and goes on with '0', so it gives 0.
    return name[len] == '\0' || name[len] == '.' ? len : 0;
  }
  return 0;
}

} // namespace plat
