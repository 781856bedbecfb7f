/*
 * Reads straight from the caller's block without copying; all data is present from the start, so
 * needing more always throws.
 */
#include "base/rdr/MemInStream.h"

#include "base/rdr/Exceptions.h"

namespace rdr {

MemInStream::MemInStream(const void* data, int length) : start(static_cast<const uint8_t*>(data)) {
  ptr = checkpointPtr = start;
  end = start + length;
}

int MemInStream::pos() {
  return static_cast<int>(ptr - start);
}

bool MemInStream::atEnd() {
  return ptr == end;
}

bool MemInStream::overrun(int) {
  throw EndOfStream("End of in-memory input stream");
}

} // namespace rdr
