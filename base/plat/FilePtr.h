// The owner of one stdio stream; "-" opens standard input or output.
#pragma once

#include <sys/types.h>

#include <cstdio>

#include "base/plat/DString.h"
#include "base/plat/MBuf.h"
#include "base/plat/NonCopyable.h"

namespace plat {

class FilePtr : NonCopyable {
public:
  // Modes of open().
  static constexpr int Read = 0;    // "r"
  static constexpr int Write = 1;   // "w": created or truncated
  static constexpr int Update = 2;  // "r+"
  // Flag bits of open().
  static constexpr int Append = 0x1;    // Write: "a", appending instead of truncating
  static constexpr int Create = 0x2;    // Update: created when missing
  static constexpr int Truncate = 0x4;  // Update: "w+", created or truncated
  static constexpr int Private = 0x10;  // a created file gets 0600 instead of 0664
  static constexpr int MayFail = 0x20;  // a failed open leaves the pointer empty instead of throwing
  static constexpr int NoFollow = 0x40; // a symbolic link at the path is refused (ELOOP)

  explicit FilePtr(FILE* file = nullptr, bool owns = true) : owns(owns), file(file) {}
  FilePtr(const char* path, int mode, int flags);
  // Closes an owned stream; a failure is logged, never thrown.
  ~FilePtr();

  // Closes an owned stream, then holds file. A failing close throws after file is taken over.
  void reset(FILE* file, bool owns);
  // Closes the current stream first. Throws "Error opening \"path\"" unless MayFail is set.
  void open(const char* path, int mode, int flags);
  void flush();
  // One line without its newline, invalid UTF-8 repaired; false at end of file.
  bool readLine(DString& out);
  // The whole file from the current position; more than maxSize bytes, an empty file and a file
  // that delivers fewer bytes than its length throw.
  MBuf<unsigned char> readAll(int maxSize);

  // Permissions (before the umask) that open() gives a file it creates.
  static mode_t creationMode(int flags) { return flags & Private ? 0600 : 0664; }

  bool owns;
  FILE* file;
};

} // namespace plat
