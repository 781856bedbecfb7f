// A buffered input stream over a stdio stream; it keeps nothing behind its read position.
#pragma once

#include <cstdio>

#include "base/plat/FilePtr.h"
#include "base/rdr/BufferedInStream.h"

namespace rdr {

class FileInStream : public BufferedInStream {
public:
  // Opens path for reading unless it is null; flags are those of plat::FilePtr.
  explicit FileInStream(const char* path, int flags = 0);
  FileInStream(FILE* file, bool owns);

  // Re-target the stream; an owned stream is closed first.
  void open(const char* path, int flags);
  void open(FILE* file, bool owns);

  // End of file throws EndOfStream "End of file".
  int readData(uint8_t* dest, int maxLen) override;

  plat::FilePtr file;
};

} // namespace rdr
