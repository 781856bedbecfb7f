// Adopting what a process's children leave behind: as a child subreaper the process becomes the
// parent of every orphan among its descendants, which stays its own, and so safe to signal, until
// it reaps it; it reaps those orphans as they end.
#pragma once

#include <functional>
#include <vector>

#include "base/os/unix/SignalHandler.h"
#include "base/plat/NonCopyable.h"

namespace os {

// The children of this process, running or ended, as /proc lists them.
std::vector<int> childPids();
// Whether a process other than except that has not ended belongs to process group pgid.
bool groupHasRunningMember(int pgid, int except);
// The parent and the process group of a /proc/<pid>/stat text, and whether the process has ended
// (a zombie); false when the text cannot be parsed.
bool parseProcStat(const char* text, int* ppid, int* pgid, bool* ended);

class Subreaper : public SignalHandler::Callback, plat::NonCopyable {
public:
  // Whether a child is owned by another reaper (a monitor or a launcher), which waits for it.
  using Owned = std::function<bool(int pid)>;

  // Makes the process a child subreaper (failure throws SystemException "prctl") and reaps on
  // SIGCHLD; made on the loop thread.
  explicit Subreaper(Owned owned);
  ~Subreaper() override;

  // Reaps the adopted children that have ended; returns those still running.
  std::vector<int> reap();
  void signalReceived(int signal) override;

  Owned owned;
};

} // namespace os
