/*
 * Turns the interest of handlers into select() sets, waits, and passes what is ready to dispatch.
 * Interest changes only mark the cached sets stale, and the next processEvents rebuilds them. The
 * length of the wait comes from the nearer of the next timer and the caller's time-out.
 */
#include "base/io/FdSelectManager.h"

#include <cerrno>
#include <climits>
#include <sys/select.h>

#include "base/plat/Exception.h"
#include "base/plat/time.h"

namespace io {

namespace {

constexpr int64_t ticksPerUs = plat::ticksPerMs / 1000;

bool watchable(const FdHandler* h) {
  return h->fd >= 0 && h->fd < FD_SETSIZE;
}

void addFds(const HandlerSet& handlers, fd_set* set, int* nfds) {
  for (FdHandler* h : handlers) {
    if (watchable(h)) {
      FD_SET(h->fd, set);
      // select() wants the highest descriptor plus one, taken over both sets.
      if (h->fd >= *nfds)
        *nfds = h->fd + 1;
    }
  }
}

} // namespace

FdSelectManager::FdSelectManager(bool nested) : FdManager(nested) {}

void FdSelectManager::interestChanged(FdHandler* h, bool read, bool write) {
  if (read)
    readSet.insert(h);
  else
    readSet.erase(h);
  if (write)
    writeSet.insert(h);
  else
    writeSet.erase(h);
  watchedStale = true;
}

FdSelectManager::Wait FdSelectManager::waitFor(int64_t ticksToTimer, int timeoutMs) {
  Wait wait;
  int64_t us;
  // On a tie the timer wins, so the pass counts as bounded by it and processEvents returns true.
  if (ticksToTimer >= 0 && (timeoutMs < 0 || ticksToTimer <= timeoutMs * plat::ticksPerMs)) {
    wait.boundedByTimer = true;
    // With 10 ticks to the microsecond, 1 tick gives (1 + 9) / 10 = 1 us; rounding down would give
    // 0 and wake before the timer is due.
    us = (ticksToTimer + ticksPerUs - 1) / ticksPerUs;
  } else if (timeoutMs >= 0) {
    // Callers that poll with a time-out of their own count on having waited at least that long.
    us = (timeoutMs >= 1 && timeoutMs < INT_MAX ? timeoutMs + int64_t(1) : timeoutMs) * 1000;
  } else {
    return wait;
  }
  wait.limited = true;
  wait.tv.tv_sec = static_cast<time_t>(us / 1000000);
  wait.tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  return wait;
}

bool FdSelectManager::processEvents(int timeoutMs) {
  if (watchedStale) {
    FD_ZERO(&readWatched);
    FD_ZERO(&writeWatched);
    nfds = 0;
    addFds(readSet, &readWatched, &nfds);
    addFds(writeSet, &writeWatched, &nfds);
    watchedStale = false;
  }
  // select() overwrites its arguments, so it gets copies and the cached sets survive for the next
  // call.
  fd_set readFds = readWatched;
  fd_set writeFds = writeWatched;
  fd_set exceptFds;
  FD_ZERO(&exceptFds);

  Wait wait = waitFor(timers.ticksUntilNext(), timeoutMs);
  int n = select(nfds, &readFds, &writeFds, &exceptFds, wait.limited ? &wait.tv : nullptr);
  if (n < 0) {
    if (errno != EINTR)
      throw plat::SystemException("select", errno);
    // After an interruption the sets are unspecified; the pass goes on with none ready, so due
    // timers and marked handlers are still served.
    FD_ZERO(&readFds);
    FD_ZERO(&writeFds);
    FD_ZERO(&exceptFds);
  }

  if (n > 0) {
    for (FdHandler* h : registry) {
      if (!watchable(h))
        continue;
      if (FD_ISSET(h->fd, &readFds))
        readyRead.insert(h);
      if (FD_ISSET(h->fd, &writeFds))
        readyWrite.insert(h);
    }
  }

  dispatch();
  return n != 0 || wait.boundedByTimer;
}

} // namespace io
