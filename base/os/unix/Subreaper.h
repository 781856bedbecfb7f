// Adopting what a process's children leave behind: as a child subreaper the process becomes the
// parent of every orphan among its descendants, which stays its own, and so safe to signal, until
// it reaps it; it reaps those orphans by pid as they end, and lists its children from /proc only
// when it means to stop them.
#pragma once

#include <functional>
#include <vector>

#include "base/os/unix/SignalHandler.h"
#include "base/plat/NonCopyable.h"

namespace os {

// A process as its /proc/<pid>/stat text gives it.
struct ProcStat {
  int pid;
  int ppid;
  int pgid;
  bool ended;  // a zombie with no thread left
};

// Whether /proc belongs to this process's own pid namespace, so that the pids it lists are the
// ones this process signals and waits for.
bool procShowsOwnPids();
// Every process whose stat could be read: a scan of all of /proc; none when /proc belongs to
// another pid namespace.
std::vector<ProcStat> listProcesses();
// Reads /proc/<pid>/stat into *stat; false when it cannot be read or parsed.
bool readProcStat(int pid, ProcStat* stat);
// The parent and the process group of a /proc/<pid>/stat text, and whether the whole process has
// ended (a zombie with no thread left); false when the text cannot be parsed.
bool parseProcStat(const char* text, int* ppid, int* pgid, bool* ended);
// Whether pid is an unreaped child of this process, and whether it has ended (the kernel's word,
// reaping nothing).
bool isChild(int pid, bool* ended);
// The kernel's word on this process's children, none reaped: an ended child's pid, 0 when there
// are children but none has ended, -1 when there is no child at all.
int peekEndedChild();

class Subreaper : public SignalHandler::Callback, plat::NonCopyable {
public:
  // Whether a child is owned by another reaper (a monitor or a launcher), which waits for it.
  using Owned = std::function<bool(int pid)>;

  // Makes the process a child subreaper (failure throws SystemException "prctl") and reaps on
  // SIGCHLD; made on the loop thread.
  explicit Subreaper(Owned owned);
  ~Subreaper() override;

  // Reaps the children that have ended, except owned ones, without reading /proc. An owned child
  // that has ended hides the others from the kernel until its owner reaps it; its own SIGCHLD
  // brings the reaper back after that.
  void reapEnded();
  // Reaps child pid when it has ended (an abnormal end is logged); true when it was reaped.
  bool reap(int pid);
  void signalReceived(int signal) override;

  Owned owned;
};

} // namespace os
