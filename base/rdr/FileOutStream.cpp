/*
 * Hands buffered output to stdio, where a short fwrite() count is the sign of failure.
 */
#include "base/rdr/FileOutStream.h"

#include "base/plat/Exception.h"

namespace rdr {

FileOutStream::FileOutStream(const char* path, int flags) : BufferedNBOutStream(DefaultBufSize) {
  if (path)
    open(path, flags);
}

FileOutStream::FileOutStream(FILE* f, bool owns) : BufferedNBOutStream(DefaultBufSize), file(f, owns) {}

FileOutStream::~FileOutStream() {
  if (!file.file)
    return;
  try {
    // The flush has to happen here: once this destructor is done, a virtual call from the base
    // class no longer reaches writeSome(), and file is gone.
    flush();
  } catch (plat::Exception&) {
  }
}

void FileOutStream::open(const char* path, int flags) {
  file.open(path, plat::FilePtr::Write, flags);
}

int FileOutStream::writeSome(const void* data, int len, bool) {
  if (fwrite(data, 1, len, file.file) != static_cast<size_t>(len))
    throw plat::StdlibException("writing to file failed");
  return len;
}

} // namespace rdr
