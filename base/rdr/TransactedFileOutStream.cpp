/*
 * Writes through the file that transacted holds; commit flushes while it is still attached,
 * detaches it, and only then replaces the target.
 */
#include "base/rdr/TransactedFileOutStream.h"

namespace rdr {

TransactedFileOutStream::TransactedFileOutStream(const char* path, int flags)
    : FileOutStream(nullptr), transacted(path, flags) {
  file.reset(transacted.file.file, false);
}

TransactedFileOutStream::~TransactedFileOutStream() {
  file.reset(nullptr, false);
}

void TransactedFileOutStream::commit() {
  flush();
  file.reset(nullptr, false);
  transacted.commit();
}

} // namespace rdr
