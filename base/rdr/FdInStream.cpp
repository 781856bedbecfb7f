/*
 * Refills the input buffer with read() on a descriptor. An interrupted read is repeated, and an
 * empty descriptor leads to a return of 0 in non-blocking mode or else to a wait and another read.
 */
#include "base/rdr/FdInStream.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/plat/Exception.h"
#include "base/rdr/Exceptions.h"
#include "base/rdr/FdWait.h"

namespace rdr {

FdInStream::FdInStream(int fd_, int bufSize) : BufferedNonBlockableInStream(bufSize), fd(fd_) {}

// Moving other hands over its base part only, so its own fields are still readable here. Leaving
// -1 behind keeps the descriptor from being closed twice.
FdInStream::FdInStream(FdInStream&& other) noexcept
    : BufferedNonBlockableInStream(std::move(other)), timeoutMs(other.timeoutMs),
      timedOut(other.timedOut), fd(std::exchange(other.fd, -1)), ownsFd(other.ownsFd) {
  nonBlocking = other.nonBlocking;
}

FdInStream::~FdInStream() {
  if (ownsFd && fd >= 0)
    close(fd);
}

int FdInStream::readData(uint8_t* dest, int maxLen) {
  if (timedOut)
    throw plat::TimedOut();
  for (;;) {
    ssize_t n = read(fd, dest, maxLen);
    if (n > 0)
      return static_cast<int>(n);
    if (n == 0)
      throw EndOfStream("End of IO stream");
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN)
      throw plat::SystemException("read", errno);
    if (nonBlocking)
      return 0;
    if (!waitForFd(fd, false, timeoutMs))
      throw plat::TimedOut();
  }
}

FdInStreamOwn::FdInStreamOwn(int fd_, int bufSize) : FdInStream(fd_, bufSize) {
  ownsFd = true;
  rewindable = false;
}

} // namespace rdr
