/*
 * Copies bytes piecewise into the window, calling overrun whenever it is full, so a write may be
 * longer than the window. Strings send their length first, then their bytes by the same path. The
 * defaults suit a stream that is its own sink.
 */
#include "base/rdr/OutStream.h"

#include <algorithm>
#include <cstring>

#include "base/plat/Assertion.h"
#include "base/plat/strutil.h"

namespace rdr {

OutStream::~OutStream() = default;

void OutStream::writeBytes(const void* data, int len) {
  const uint8_t* in = static_cast<const uint8_t*>(data);
  while (len > 0) {
    if (ptr == end)
      overrun(1, len);
    int n = std::min(len, static_cast<int>(end - ptr));
    memcpy(ptr, in, n);
    ptr += n;
    in += n;
    len -= n;
  }
}

void OutStream::flush() {}

OutStream* OutStream::underlying() {
  return this;
}

int OutStream::pendingBytes() {
  OutStream* sink = underlying();
  // Without the test, a stream that is its own sink would call itself without end.
  return sink == this ? 0 : sink->pendingBytes();
}

bool OutStream::shutdownWrite() {
  return false;
}

void OutStream::setThrowErrors(bool) {}

void OutStream::writeString(const char* s, int maxLen) {
  int len = plat::strnLen(s, maxLen);
  writeU32(len);
  writeBytes(s, len);
}

void OutStream::writeShortString(const char* s) {
  // A 300-byte text sends 255 as its length.
  int len = std::min(plat::strLen(s), 255);
  writeU8(static_cast<uint8_t>(len));
  writeBytes(s, len);
}

void OutStream::setPtr(uint8_t* p) {
  PLAT_ASSERT(p >= ptr && p <= end);
  ptr = p;
}

void OutStream::skip(int n) {
  while (n > 0) {
    if (ptr == end)
      overrun(1, n);
    int count = std::min(n, static_cast<int>(end - ptr));
    ptr += count;
    n -= count;
  }
}

} // namespace rdr
