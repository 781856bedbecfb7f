#include "base/io/FdSelectManager.h"

#include <cerrno>
#include <climits>
#include <sys/select.h>

#include "base/plat/Exception.h"

namespace io {

namespace {

bool watchable(const FdHandler* h) {
  return h->fd >= 0 && h->fd < FD_SETSIZE;
}

void addFds(const HandlerSet& handlers, fd_set* set, int* nfds) {
  for (FdHandler* h : handlers) {
    if (watchable(h)) {
      FD_SET(h->fd, set);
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
}

bool FdSelectManager::processEvents(int timeoutMs) {
  fd_set readFds, writeFds, exceptFds;
  FD_ZERO(&readFds);
  FD_ZERO(&writeFds);
  FD_ZERO(&exceptFds);
  int nfds = 0;
  addFds(readSet, &readFds, &nfds);
  addFds(writeSet, &writeFds, &nfds);

  bool boundedByTimer = false;
  int untilTimer = timers.msUntilNext();
  if (untilTimer >= 0 && (timeoutMs < 0 || untilTimer <= timeoutMs)) {
    timeoutMs = untilTimer;
    boundedByTimer = true;
  }

  timeval tv;
  timeval* wait = nullptr;
  if (timeoutMs >= 0) {
    // select() may return a little early; the extra millisecond makes a due timer really due.
    if (timeoutMs >= 1 && timeoutMs < INT_MAX)
      ++timeoutMs;
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
    wait = &tv;
  }

  int n = select(nfds, &readFds, &writeFds, &exceptFds, wait);
  if (n < 0) {
    if (errno != EINTR)
      throw plat::SystemException("select", errno);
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
  return n != 0 || boundedByTimer;
}

} // namespace io
