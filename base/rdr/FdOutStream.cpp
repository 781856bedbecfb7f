/*
 * Implements delivery to a descriptor for the buffering base class. writeSome repeats write()
 * until it returns, waiting on EAGAIN if allowed, and tells the callback the outcome before an
 * error is thrown or logged. limitWaits sets one deadline that waitMs applies to each later wait.
 */
#include "base/rdr/FdOutStream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
#include "base/plat/time.h"
#include "base/rdr/FdWait.h"

namespace rdr {

static plat::LogSrc vlog("FdOutStream");

FdOutStream::Callback::~Callback() = default;

FdOutStream::FdOutStream(int fd_, int maxBufSize) : BufferedLazyOutStream(-1, maxBufSize), fd(fd_) {}

FdOutStream::~FdOutStream() {
  // Cleared first, so this last attempt is not reported to the owner. The catch matters because an
  // exception leaving a destructor ends the program.
  callback = nullptr;
  try {
    writePending(false);
  } catch (plat::Exception& e) {
    vlog.debug("Dropping %d unsent bytes: %s", pendingBytes(), e.message);
  }
}

int FdOutStream::writeSome(const void* data, int len, bool wait) {
  ssize_t n;
  for (;;) {
    n = write(fd, data, len);
    if (n >= 0)
      break;
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN) {
      if (!wait) {
        n = 0;
        break;
      }
      if (waitForFd(fd, true, waitMs()))
        continue;
      timedOut = true;
      if (doesThrowErrors())
        throw plat::TimedOut();
      vlog.error("write: Timed out");
      n = 0;
      break;
    }
    // Saved at once, as the callback may change errno.
    int error = errno;
    if (callback)
      callback->writeFailed(this, error);
    if (doesThrowErrors())
      throw plat::SystemException("write", error);
    vlog.error("write: %s", strerror(error));
    n = 0;
    break;
  }
  if (callback)
    callback->written(this, n == 0);
  return static_cast<int>(n);
}

void FdOutStream::limitWaits(int ms) {
  waitDeadline = plat::getMonoTime() + static_cast<int64_t>(ms < 0 ? 0 : ms) * plat::ticksPerMs;
}

int FdOutStream::waitMs() const {
  if (waitDeadline == INT64_MAX)
    return timeoutMs;
  int64_t left = waitDeadline - plat::getMonoTime();
  // Rounds up, so a remaining fraction of a millisecond still waits 1 ms and does not time out
  // early.
  int64_t leftMs = left <= 0 ? 0 : (left + plat::ticksPerMs - 1) / plat::ticksPerMs;
  // The shorter limit wins: with timeoutMs 30000 and 200 ms left the wait is 200. A negative
  // timeoutMs leaves just the budget.
  return timeoutMs >= 0 && timeoutMs < leftMs ? timeoutMs : static_cast<int>(leftMs);
}

bool FdOutStream::shutdownWrite() {
  if (pendingBytes() == 0 && shutdown(fd, SHUT_WR) < 0)
    throw plat::SystemException("shutdown(SHUT_WR)", errno);
  if (callback)
    callback->writeShutdown(this);
  return true;
}

} // namespace rdr
