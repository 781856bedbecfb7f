// Key=value configuration files: one name=value setting per line, read into a registry or a value
// map, and rewritten as a whole through a temporary file.
#pragma once

#include <functional>

#include "base/plat/Configuration.h"
#include "base/plat/String.h"

namespace rdr {
class InStream;
class OutStream;
} // namespace rdr

namespace plat {

// File format: white space around a line is dropped; \n, \r and \\ are escapes (a backslash
// before anything else stays as it is); the line splits at its first '=' into name and value,
// and a line without '=' is a name with a null value. No comments, no sections. Written files
// have one line per entry in the map's order, the value escaped, the name as it is.
class FileConfig {
public:
  using AliasMap = decltype(Configuration::aliases);

  // Sets every line's name to its value in registry ("Global" when null) at priority; names
  // and values the registry refuses are skipped. A file that cannot be opened throws the
  // open's SystemException.
  static void load(Configuration* registry, const char* path, int priority);
  // As load, for a file that the caller opens itself: open() returns a descriptor of path to
  // read, which load closes, or throws as opening path would (ENOENT when it is missing).
  static void load(Configuration* registry, const char* path, int priority,
                   const std::function<int()>& open);
  static void loadStream(rdr::InStream& in, Configuration* registry, int priority);
  // Stores every line into map; a name found (ignoring case) in aliases stores its targets.
  static void readStream(rdr::InStream& in, ConfigValueMap& map, const AliasMap* aliases);
  // A missing file throws here.
  static void readFile(const char* path, ConfigValueMap& map, const AliasMap* aliases);
  static void writeStream(rdr::OutStream& out, const ConfigValueMap& map);
  // Replaces path through a temporary file; flags are those of the transacted file.
  static void writeFile(const char* path, const ConfigValueMap& map, int flags);

  // Read, change, rewrite. A missing file (or folder on its path) counts as empty.
  static void setValue(const char* path, const char* name, const char* value, int flags);
  // A missing file is left missing; otherwise the file is rewritten even when name was absent.
  static void removeValue(const char* path, const char* name, int flags);
  static void addValueIfAbsent(const char* path, const char* name, const char* value, int flags);
  // Writes into path the values of every parameter of current whose text differs from the same
  // parameter in reference; the file is left alone when nothing differs.
  static void saveChanged(Configuration* current, const char* path, const Configuration* reference,
                          int flags);
  // Stores those values into map; true when any parameter differs.
  static bool collectChanged(const Configuration* current, const Configuration* reference,
                             ConfigValueMap& map);
  // The value escaping of the written format.
  static String escape(const char* text);
};

} // namespace plat
