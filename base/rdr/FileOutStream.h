// A buffered output stream over a stdio stream, with a fixed 16 KiB buffer.
#pragma once

#include <cstdio>

#include "base/plat/FilePtr.h"
#include "base/rdr/BufferedOutStream.h"

namespace rdr {

class FileOutStream : public BufferedNBOutStream {
public:
  // Opens path for writing (truncating, or appending with plat::FilePtr::Append) unless it is
  // null.
  explicit FileOutStream(const char* path, int flags = 0);
  FileOutStream(FILE* file, bool owns);
  // Writes what is still buffered (errors are dropped), then closes an owned stream.
  ~FileOutStream() override;

  // Re-targets the stream; an owned stream is closed first.
  void open(const char* path, int flags);

  // Writes all len bytes or throws "writing to file failed".
  int writeSome(const void* data, int len, bool wait) override;

  plat::FilePtr file;
};

} // namespace rdr
