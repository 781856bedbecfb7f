// A buffered input stream fed by hand, chunk by chunk: a refill takes what was fed and finds
// nothing when everything is consumed, like a non-blocking descriptor with no data pending.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/rdr/BufferedInStream.h"
#include "base/rdr/Exceptions.h"

namespace testsupport {

class ChunkInStream : public rdr::BufferedInStream {
public:
  explicit ChunkInStream(int bufSize = -1) : BufferedInStream(bufSize) {}

  void feed(const void* data, size_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    pending.insert(pending.end(), p, p + len);
  }
  // After the last chunk a refill throws EndOfStream instead of finding nothing.
  void close() { closed = true; }
  size_t unfed() const { return pending.size() - taken; }

  int readData(uint8_t* dest, int maxLen) override {
    int n = static_cast<int>(std::min<size_t>(std::min(maxLen, maxChunk), pending.size() - taken));
    if (n == 0 && closed)
      throw rdr::EndOfStream("End of IO stream");
    if (n > 0)
      memcpy(dest, pending.data() + taken, n);
    taken += n;
    ++refills;
    return n;
  }

  std::vector<uint8_t> pending;
  size_t taken = 0;
  bool closed = false;
  // The most one refill takes, to make reads straddle refills.
  int maxChunk = 1 << 30;
  int refills = 0;
};

} // namespace testsupport
