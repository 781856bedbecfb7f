/*
 * Turns name=value text into settings and back. Reading goes through readSetting, which yields
 * pointers into one reused line buffer; loadStream hands each pair to a registry, while readStream
 * stores it in a map, directly or through an alias. The editing calls read the old file into a
 * map, change the map and replace the whole file through writeFile, so a rewritten file comes out
 * in the map's order. Loading needs the file to exist, whereas the editing calls accept a missing
 * one.
 */
#include "base/plat/FileConfig.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/plat/DString.h"
#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
#include "base/rdr/Exceptions.h"
#include "base/rdr/FdInStream.h"
#include "base/rdr/FileInStream.h"
#include "base/rdr/MemOutStream.h"
#include "base/rdr/TransactedFileOutStream.h"

namespace plat {

namespace {

LogSrc vlog("FileConfig");

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Trims and unescapes the line in place, in one pass: escapes count as text, so an escaped line
// end survives at the end of the line. A backslash that ends the line is kept.
void unescapeLine(char* line) {
  // Both pointers walk the same buffer. An escape shrinks two characters to one, so out never
  // overtakes in and no unread text is overwritten.
  const char* in = line;
  while (isSpace(*in))
    ++in;
  char* out = line;
  // One past the last character to keep. A decoded newline moves it but plain white space does
  // not, so blanks after an escaped newline are cut while the newline stays.
  char* textEnd = line;
  while (*in) {
    char c = *in++;
    // After a final backslash *in is the terminating zero, which matches no escape. An unknown
    // pair such as \t is copied as two characters.
    if (c == '\\' && (*in == 'n' || *in == 'r' || *in == '\\')) {
      char e = *in++;
      *out++ = e == 'n' ? '\n' : e == 'r' ? '\r' : '\\';
      textEnd = out;
    } else {
      *out++ = c;
      if (!isSpace(c))
        textEnd = out;
    }
  }
  *textEnd = '\0';
}

// Reads the next line and splits it at its first '=' into name and value (null without '=');
// false at the end of the stream.
bool readSetting(rdr::InStream& in, DString& line, const char** name, const char** value) {
  try {
    // The end of the input arrives as an exception and becomes the normal end of the callers'
    // loops; other exceptions, such as the one for an overlong line, pass through.
    in.readLine(line, 0, nullptr, true);
  } catch (rdr::EndOfStream&) {
    return false;
  } catch (rdr::EndOfMsg&) {
    return false;
  }
  // Only the ends of the whole line are trimmed: "Log = x" splits into "Log " and " x". The
  // resulting pointers refer to line and hold only until it is read into again.
  unescapeLine(line.buf);
  *name = line.buf;
  *value = nullptr;
  if (char* eq = strchr(line.buf, '=')) {
    *eq = '\0';
    *value = eq + 1;
  }
  return true;
}

// ENOTDIR means that a part of the path is not a folder, so nothing can exist below it.
bool isMissing(const SystemException& e) {
  return e.errorCode == ENOENT || e.errorCode == ENOTDIR;
}

// Reads path into map; false (map untouched) when the file or a folder on its path is missing.
bool readIfPresent(const char* path, ConfigValueMap& map, const FileConfig::AliasMap* aliases) {
  try {
    FileConfig::readFile(path, map, aliases);
  } catch (SystemException& e) {
    if (!isMissing(e))
      throw;
    return false;
  }
  return true;
}

// The "Looking for" line, the stream that open() makes of path, then its lines.
template <typename Open>
void loadOpened(Configuration* registry, const char* path, int priority, const Open& open) {
  if (!registry)
    registry = Configuration::global();
  vlog.verbose("Looking for %s config in %s", registry->name.str(), path);
  // A failing open() throws here, so the "Reading" line is logged only once there is a stream.
  auto in = open();
  vlog.debug("Reading %s config from %s", registry->name.str(), path);
  FileConfig::loadStream(*in, registry, priority);
}

void writeEscaped(rdr::OutStream& out, const char* text) {
  for (const char* p = text; *p; ++p) {
    switch (*p) {
    case '\n':
      out.writeBytes("\\n", 2);
      break;
    case '\r':
      out.writeBytes("\\r", 2);
      break;
    // Doubling the backslash keeps a literal backslash followed by n distinct from an escaped
    // newline when the file is read back.
    case '\\':
      out.writeBytes("\\\\", 2);
      break;
    default:
      out.writeU8(static_cast<uint8_t>(*p));
    }
  }
}

} // namespace

void FileConfig::load(Configuration* registry, const char* path, int priority) {
  loadOpened(registry, path, priority,
             [path] { return std::make_unique<rdr::FileInStream>(path); });
}

void FileConfig::load(Configuration* registry, const char* path, int priority,
                      const std::function<int()>& open) {
  loadOpened(registry, path, priority,
             [&open] { return std::make_unique<rdr::FdInStreamOwn>(open(), -1); });
}

void FileConfig::loadStream(rdr::InStream& in, Configuration* registry, int priority) {
  DString line;
  const char* name;
  const char* value;
  // Settings are applied as they are read: those before a failing line stay in effect, and a
  // repeated name ends with its last accepted value.
  while (readSetting(in, line, &name, &value))
    registry->set(name, value, priority);
}

void FileConfig::readStream(rdr::InStream& in, ConfigValueMap& map, const AliasMap* aliases) {
  DString line;
  const char* name;
  const char* value;
  while (readSetting(in, line, &name, &value)) {
    // Without aliases this iterator is a mere placeholder; the condition below tests aliases first
    // and so never compares it.
    auto alias = aliases ? aliases->find(String(name)) : AliasMap::const_iterator();
    if (aliases && alias != aliases->end())
      alias->second->set(name, value, map);
    else
      map.store(name, value);
  }
}

void FileConfig::readFile(const char* path, ConfigValueMap& map, const AliasMap* aliases) {
  rdr::FileInStream in(path);
  readStream(in, map, aliases);
}

void FileConfig::writeStream(rdr::OutStream& out, const ConfigValueMap& map) {
  for (const auto& [name, value] : map) {
    const char* n = name.str();
    out.writeBytes(n, static_cast<int>(strlen(n)));
    // A null value writes the bare name and an empty one writes "name=", so the two stay distinct
    // when read back.
    if (!value.isNull()) {
      out.writeU8('=');
      writeEscaped(out, value.buf);
    }
    out.writeU8('\n');
  }
}

void FileConfig::writeFile(const char* path, const ConfigValueMap& map, int flags) {
  rdr::TransactedFileOutStream out(path, flags);
  writeStream(out, map);
  // Reached only after the whole map has been written; an exception on the way skips it.
  out.commit();
}

void FileConfig::setValue(const char* path, const char* name, const char* value, int flags) {
  ConfigValueMap map;
  readIfPresent(path, map, nullptr);
  map.store(name, value);
  writeFile(path, map, flags);
}

void FileConfig::removeValue(const char* path, const char* name, int flags) {
  ConfigValueMap map;
  if (!readIfPresent(path, map, nullptr))
    return;
  map.erase(String(name));
  writeFile(path, map, flags);
}

void FileConfig::addValueIfAbsent(const char* path, const char* name, const char* value,
                                  int flags) {
  ConfigValueMap map;
  readIfPresent(path, map, nullptr);
  if (map.count(String(name)))
    return;
  map.store(name, value);
  writeFile(path, map, flags);
}

void FileConfig::saveChanged(Configuration* current, const char* path,
                             const Configuration* reference, int flags) {
  ConfigValueMap map;
  // Resolving aliases while reading lets a changed value replace a line stored under an alias:
  // with OldNum standing for Num, oldnum=5 becomes Num=5 and a current 7 then overwrites it.
  readIfPresent(path, map, &current->aliases);
  if (collectChanged(current, reference, map))
    writeFile(path, map, flags);
}

bool FileConfig::collectChanged(const Configuration* current, const Configuration* reference,
                                ConfigValueMap& map) {
  bool changed = false;
  ConfigIterator it(current, true);
  while (ConfigParameter* p = it.next()) {
    ConfigParameter* q = reference->getParam(p->name, true);
    // A parameter that reference lacks is passed over and does not count as a difference.
    if (!q)
      continue;
    String value = p->valueText();
    if (strCompare(q->valueText().buf, value.buf) != 0) {
      map.store(p->name, value.buf);
      changed = true;
    }
  }
  return changed;
}

String FileConfig::escape(const char* text) {
  rdr::MemOutStream out;
  writeEscaped(out, text);
  return String::adopt(out.takeDString().release());
}

} // namespace plat
