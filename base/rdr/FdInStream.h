// Input from a file descriptor, waiting for data within a time-out or, in non-blocking mode,
// giving up at once so that the reader rewinds to its checkpoint.
#pragma once

#include "base/rdr/BufferedInStream.h"

namespace rdr {

class FdInStream : public BufferedNonBlockableInStream {
public:
  // bufSize < 0 gives the default buffer. The descriptor is not closed by this class.
  FdInStream(int fd, int bufSize);
  FdInStream(FdInStream&& other) noexcept;
  ~FdInStream() override;

  // End of the descriptor throws EndOfStream "End of IO stream". Time-outs and the non-blocking
  // mode take effect on a descriptor in O_NONBLOCK mode, where read() reports EAGAIN.
  int readData(uint8_t* dest, int maxLen) override;

  int getFd() const { return fd; }

  // Wait for readability in milliseconds; -1 waits without limit.
  int timeoutMs = -1;
  // Set by the owner when its own flush timer expired: the next refill throws TimedOut.
  bool timedOut = false;

protected:
  int fd;
  bool ownsFd = false;
};

// An FdInStream that closes its descriptor when destroyed. Its owners read the descriptor
// through from start to end (files, pipes), never back: it is not rewindable, so nothing read is
// kept and a source of any length passes through the one buffer.
class FdInStreamOwn : public FdInStream {
public:
  FdInStreamOwn(int fd, int bufSize);
};

} // namespace rdr
