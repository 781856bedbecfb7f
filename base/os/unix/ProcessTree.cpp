#include "base/os/unix/ProcessTree.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>

#include "base/plat/unix/FdHolder.h"

namespace os {

namespace {

int openHandle(int pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// Whether the process a handle names has ended, all its threads (a process whose main thread
// alone has ended runs on); a failed look counts as ended, so that nothing is confirmed through it.
bool handleEnded(int handle) {
  pollfd ready = {handle, POLLIN, 0};
  int result;
  do {
    result = poll(&ready, 1, 0);
  } while (result < 0 && errno == EINTR);
  return result != 0;
}

} // namespace

bool processHandlesAvailable() {
  plat::FdHolder own(openHandle(getpid()));
  return own.fd >= 0;
}

bool signalByHandle(int handle, int signal) {
#ifdef SYS_pidfd_send_signal
  return syscall(SYS_pidfd_send_signal, handle, signal, nullptr, 0) == 0;
#else
  (void)handle;
  (void)signal;
  errno = ENOSYS;
  return false;
#endif
}

void reachDescendants(const std::vector<ProcStat>& listing, const std::vector<int>& children,
                      const std::function<void(int pid, int handle)>& reach) {
  const int self = getpid();
  std::multimap<int, int> byParent;
  for (const ProcStat& process : listing) {
    if (!process.ended)
      byParent.emplace(process.ppid, process.pid);
  }
  // The tree confirmed so far, with the handles that keep a parent's number its own while its
  // children are read; a child of ours needs none, its number is held until it is reaped.
  std::map<int, plat::FdHolder> reached;
  // A listing is no snapshot: a number given again meanwhile could close a loop.
  std::set<int> seen(children.begin(), children.end());
  seen.insert(self);
  for (int child : children)
    reached.emplace(child, plat::FdHolder(-1));
  // Read after the handle was taken: what the read shows is the handle's process while the handle
  // has not reported its end, and the parent it shows is the tree's process while that process's
  // handle has not. A parent that has ended has handed its children on before its handle tells
  // so, so a second read shows where they went.
  auto belongs = [&](int pid, int handle) {
    for (int read = 0; read < 2; ++read) {
      ProcStat now;
      if (!readProcStat(pid, &now) || now.ended || handleEnded(handle))
        return false;
      if (now.ppid == self)
        return true;
      auto parent = reached.find(now.ppid);
      if (parent == reached.end())
        return false;
      if (parent->second.fd < 0 || !handleEnded(parent->second.fd))
        return true;
    }
    return false;
  };
  std::vector<int> queue(children);
  for (size_t i = 0; i < queue.size(); ++i) {
    auto below = byParent.equal_range(queue[i]);
    for (auto it = below.first; it != below.second; ++it) {
      const int pid = it->second;
      if (!seen.insert(pid).second)
        continue;
      plat::FdHolder handle(openHandle(pid));
      if (handle.fd < 0 || !belongs(pid, handle.fd))
        continue;
      reach(pid, handle.fd);
      queue.push_back(pid);
      reached.emplace(pid, std::move(handle));
    }
    // Its listed children are done: a handle is held only for processes still to be looked below.
    auto done = reached.find(queue[i]);
    if (done != reached.end() && done->second.fd >= 0)
      reached.erase(done);
  }
}

} // namespace os
