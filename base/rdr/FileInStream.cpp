/*
 * Refills the buffered reader through stdio; both constructors switch rewinding off, so
 * ensureBytes() moves the checkpoint up to the read position before it asks for more data.
 */
#include "base/rdr/FileInStream.h"

#include "base/plat/file.h"

namespace rdr {

FileInStream::FileInStream(const char* path, int flags) : BufferedInStream(DefaultBufSize) {
  rewindable = false;
  if (path)
    open(path, flags);
}

FileInStream::FileInStream(FILE* f, bool owns) : BufferedInStream(DefaultBufSize), file(f, owns) {
  rewindable = false;
}

void FileInStream::open(const char* path, int flags) {
  file.open(path, plat::FilePtr::Read, flags);
}

void FileInStream::open(FILE* f, bool owns) {
  file.reset(f, owns);
}

int FileInStream::readData(uint8_t* dest, int maxLen) {
  return plat::fileRead(file.file, dest, maxLen);
}

} // namespace rdr
