/*
 * Turns PO text into catalogue entries. The loaders find a resource or file by locale name, wrap
 * it in a stream and pass it to readCatalogue, which feeds a PoReader line by line. The reader
 * gathers msgid and msgstr, possibly over several lines, and registers the pair at an empty line
 * or at the end of the input. A fault in a line is logged and reading continues; an error of the
 * stream ends in the loader, which logs it and returns false, though entries registered by then
 * remain.
 */
#include "base/loc/catalogueFile.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "base/loc/Localize.h"
#include "base/loc/locLog.h"
#include "base/plat/Exception.h"
#include "base/plat/ResourceRegistry.h"
#include "base/plat/file.h"
#include "base/rdr/Exceptions.h"
#include "base/rdr/FdInStream.h"
#include "base/rdr/MemInStream.h"

namespace loc {

namespace {

// Only such names may become part of a file name: no separators, no dots.
bool isPlainLocale(const char* locale) {
  for (const char* p = locale; *p; ++p) {
    if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || *p == '_'))
      return false;
  }
  return true;
}

// Takes the character after the backslash. Numeric escapes such as \x41 or \101 match no case and
// throw.
char escapedChar(char c) {
  switch (c) {
  case '"':
  case '\'':
  case '?':
  case '\\':
    return c;
  case 'a':
    return '\a';
  case 'b':
    return '\b';
  case 'f':
    return '\f';
  case 'n':
    return '\n';
  case 'r':
    return '\r';
  case 't':
    return '\t';
  case 'v':
    return '\v';
  default:
    throw plat::Exception("Invalid escape code");
  }
}

// The entry being read and what has been seen of it.
class PoReader {
public:
  PoReader(const char* sourceName_, const char* locale_, Localize& localize_)
      : sourceName(sourceName_), locale(locale_), localize(localize_) {}

  // The first character alone decides, and blanks are not skipped: an indented string or comment
  // is taken for a keyword line and refused.
  void line(const char* text) {
    if (!*text)
      endEntry();
    else if (text[0] == '#')
      return;
    else if (text[0] == '"')
      parsePoString(text, state == InMsgid ? msgid : msgstr);
    else
      keywordLine(text);
  }

  // Registers the entry read so far, unless its msgid is empty (the header).
  void endEntry() {
    // Throws before anything is reset, so the msgid stays and a msgstr on a later line can still
    // complete the entry.
    if (state == InMsgid)
      throw plat::Exception("Expected msgstr");
    // Repeated empty lines also arrive here and have nothing to register.
    if (msgid.length())
      localize.addCopy(locale, msgid.str(), msgstr.str());
    msgid = plat::DString();
    msgstr = plat::DString();
    state = Idle;
  }

  // Reports an error of the current line; reading goes on with the next one.
  void report(const plat::Exception& e) {
    locLog.error("%s:%d %s", sourceName, lineNo, e.message);
  }

  void reportBadUtf8() {
    locLog.error("%s:%d Bad UTF-8 (%s) for '%s' locale", sourceName, lineNo, msgid.str(), locale);
  }

  int lineNo = 0;

private:
  enum State { Idle, InMsgid, InMsgstr };

  // The state moves from Idle to InMsgid to InMsgstr, and only endEntry leads back to Idle. That
  // is why a new msgid is refused until an empty line has closed the entry before it.
  void keywordLine(const char* text) {
    const char* blank = strchr(text, ' ');
    if (!blank || state == InMsgstr)
      throw plat::Exception("Bad command or string");
    size_t keywordLen = static_cast<size_t>(blank - text);
    const char* expected = state == Idle ? "msgid" : "msgstr";
    if (keywordLen != strlen(expected) || strncmp(text, expected, keywordLen) != 0)
      throw plat::Exception(plat::formatted, "Expected %s", expected);
    // The state changes before the string is parsed, so a keyword with a faulty string still
    // counts as seen and the next keyword is accepted.
    state = state == Idle ? InMsgid : InMsgstr;
    parsePoString(blank + 1, state == InMsgid ? msgid : msgstr);
  }

  const char* sourceName;
  const char* locale;
  Localize& localize;
  State state = Idle;
  plat::DString msgid;
  plat::DString msgstr;
};

} // namespace

void parsePoString(const char* text, plat::DString& out) {
  const char* open = strchr(text, '"');
  if (!open)
    throw plat::Exception("Junk following string data");
  // Only the blank is allowed before the quote; a tab throws.
  for (const char* p = text; p < open; ++p) {
    if (*p != ' ')
      throw plat::Exception("Junk preceding string data");
  }
  const char* p = open + 1;
  for (;;) {
    const char* run = p;
    while (*p && *p != '"' && *p != '\\')
      ++p;
    // Appending the run before looking at what stopped it keeps the text in front of a fault. For
    // "a\tb" the runs are a and b, with the tab appended between them.
    out.append(run, static_cast<int>(p - run));
    if (!*p)
      throw plat::Exception("Missing terminator");
    if (*p == '"')
      break;
    // Checked before stepping over the pair, since p += 2 would otherwise pass the end of the
    // text.
    if (!p[1])
      throw plat::Exception("Invalid escape at end");
    char c = escapedChar(p[1]);
    out.append(&c, 1);
    p += 2;
  }
  // The closing quote must be the last character, so even a trailing blank throws, after the whole
  // value has been appended.
  if (p[1])
    throw plat::Exception("Junk following string data");
}

void readCatalogue(rdr::InStream& in, const char* sourceName, const char* locale,
                   Localize& localize) {
  PoReader reader(sourceName, locale, localize);
  plat::DString text;
  for (;;) {
    bool valid;
    try {
      valid = in.readLine(text, 0, nullptr, true);
    } catch (const rdr::EndOfStream&) {
      break;
    }
    // Counted only after a successful read, so a fault found at the end of the input is reported
    // with the number of the last line.
    ++reader.lineNo;
    // Reported before the line is parsed, so the message shows the msgid gathered so far, which is
    // empty on a first msgid line. The line is used all the same.
    if (!valid)
      reader.reportBadUtf8();
    try {
      reader.line(text.str());
    } catch (const plat::Exception& e) {
      reader.report(e);
    }
  }
  // The last entry needs no empty line after it.
  try {
    reader.endEntry();
  } catch (const plat::Exception& e) {
    reader.report(e);
  }
}

bool loadResourceCatalogue(const char* locale, Localize& localize) {
  char name[256] = "";
  plat::strBufAppendF(name, "strings.%s.po", locale);
  plat::Resource resource = plat::findResource(name);
  if (!resource.data)
    return false;
  char source[300] = "";
  plat::strBufAppendF(source, "built-in resource %s", name);
  try {
    rdr::MemInStream in(resource.data, resource.size);
    readCatalogue(in, source, locale, localize);
  } catch (const plat::Exception& e) {
    locLog.error("Error loading strings from %s: %s", source, e.message);
    return false;
  }
  locLog.info("Loaded strings from %s", source);
  return true;
}

int openCatalogueByPath(const char* path) {
  // A missing file is an ordinary answer and gives -1, while one that exists but cannot be opened
  // throws and gets logged by loadDirCatalogue.
  if (!plat::fileExistsNoThrow(path))
    return -1;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw plat::SystemExceptionFmt("Error opening \"%s\"", errno, path);
  return fd;
}

bool loadDirCatalogue(const char* dir, const char* locale, Localize& localize) {
  // Refused before a path is built, so a name like x/../xdir cannot steer it to another file.
  if (!isPlainLocale(locale))
    return false;
  plat::DString path("%s%cstrings.%s.po", dir, '/', locale);
  try {
    int fd = localize.openCatalogue ? localize.openCatalogue(dir, path.str())
                                    : openCatalogueByPath(path.str());
    if (fd < 0)
      return false;
    rdr::FdInStreamOwn in(fd, -1);
    readCatalogue(in, path.str(), locale, localize);
  } catch (const plat::Exception& e) {
    locLog.error("Error loading strings from %s: %s", path.str(), e.message);
    return false;
  }
  locLog.info("Loaded strings from %s", path.str());
  return true;
}

} // namespace loc
