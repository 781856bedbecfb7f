/*
 * Each pass of one loop asks the interrupt callback, calls select() on a freshly built set and,
 * after EINTR, goes round again with the time that is left. The callback is a process-wide atomic
 * pointer, loaded once per pass so that the null test and the call see the same value. Time left
 * is counted in ticks, 10000 to a millisecond.
 */
#include "base/rdr/FdWait.h"

#include <sys/select.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include "base/plat/Exception.h"
#include "base/plat/time.h"

namespace rdr {

namespace {

constexpr long long TicksPerMs = 10000;

std::atomic<bool (*)()> waitInterrupted{nullptr};

} // namespace

void setWaitInterrupt(bool (*interrupted)()) {
  waitInterrupted.store(interrupted);
}

bool waitForFd(int fd, bool forWrite, int timeoutMs) {
  // FD_SET on a descriptor this large would write outside the fd_set.
  if (fd >= FD_SETSIZE)
    throw plat::SystemException("select", EMFILE);
  int waitMs = timeoutMs;
  if (waitMs > 0 && waitMs < INT_MAX)
    ++waitMs;
  for (;;) {
    bool (*interrupted)() = waitInterrupted.load();
    if (interrupted && interrupted())
      return false;
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(fd, &fds);
    timeval tv;
    timeval* limit = nullptr;
    if (waitMs >= 0) {
      tv.tv_sec = waitMs / 1000;
      tv.tv_usec = waitMs % 1000 * 1000;
      limit = &tv;
    }
    long long began = plat::getMonoTime();
    int n = forWrite ? select(fd + 1, nullptr, &fds, nullptr, limit)
                     : select(fd + 1, &fds, nullptr, nullptr, limit);
    if (n > 0)
      return true;
    if (n == 0)
      return false;
    if (errno != EINTR)
      throw plat::SystemException("select", errno);
    if (waitMs >= 0) {
      long long left = waitMs * TicksPerMs - (plat::getMonoTime() - began);
      // Rounded up, so that 15000 ticks left become 2 ms, not 1; with nothing left the next pass
      // still polls.
      long long leftMs = left <= 0 ? 0 : (left + TicksPerMs - 1) / TicksPerMs;
      waitMs = static_cast<int>(leftMs > INT_MAX ? INT_MAX : leftMs);
    }
  }
}

} // namespace rdr
