/*
 * Adds each positive length to total with wrapping arithmetic and drops the bytes, so a writer is
 * never held up.
 */
#include "base/rdr/NullOutStream.h"

#include <climits>

#include "base/rdr/streamPos.h"

namespace rdr {

NullOutStream::NullOutStream() : BufferedNBOutStream(1024) {}

void NullOutStream::writeBytes(const void*, int len) {
  if (len > 0)
    total = posAdd(total, len);
}

int NullOutStream::writeSome(const void*, int len, bool) {
  return len;
}

int NullOutStream::spaceAvailable() {
  return INT_MAX;
}

} // namespace rdr
