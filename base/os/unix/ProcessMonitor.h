// Owners of child pids: the plain reaper with its timed wait, the monitor that watches one child
// from the event loop through SIGCHLD, and the process-wide reaper of children nobody waits for.
#pragma once

#include "base/os/unix/SignalHandler.h"
#include "base/plat/NonCopyable.h"
#include "base/plat/String.h"
#include "base/plat/Timer.h"

namespace os {

// The exit status handed to callers, from a raw waitpid status: the exit code (0 to 255), minus
// the signal number for a killed child, or -1 for a stopped one.
int exitStatus(int rawStatus);

// Logs "child <pid> (<name>) exited with signal <name>" or "... with status <code>" at level 100.
void logChildExit(unsigned long pid, const char* name, int rawStatus);

// The owner of one child's pid (-1 when none).
class PidCleanup : plat::NonCopyable {
public:
  PidCleanup() = default;
  // Waits, blocking, for a child still held; a failure is logged.
  ~PidCleanup();

  // waitpid on the pid, retried on EINTR. True when the child was reaped: *status (when given)
  // gets the raw status, an abnormal end is logged, and the pid is dropped. False when noHang and
  // the child still runs. Any other failure drops the pid and throws SystemException "waitpid".
  bool reap(int* status, bool noHang);
  // timeoutMs < 0 blocks, 0 polls once, above 0 polls at intervals of a tenth of the time-out
  // (50 to 1000 ms), cut short by SIGCHLD on a thread with an event manager. False at once when
  // no pid is held, or when the time ran out; *status is then not written.
  bool wait(int* status, int timeoutMs);
  // Whether the child has ended, leaving it unreaped (waitid with WNOWAIT): until it is reaped its
  // pid, and a process group it leads, cannot be given to another process. A failure drops the
  // pid and throws SystemException "waitid".
  bool ended();

  int pid = -1;
  plat::String name;
};

// Watches one child from the event loop and tells its callback once the child has ended, before
// and after reaping it.
class ProcessMonitor : public SignalHandler::Callback, public plat::Timer::Callback, plat::NonCopyable {
public:
  class Callback {
  public:
    // The child has ended and is about to be reaped: the last moment at which what it leaves
    // behind in its process group can still be signalled safely. The child must not be reaped
    // here.
    virtual void processEnded(ProcessMonitor* monitor);
    // status as exitStatus gives it.
    virtual void processExited(ProcessMonitor* monitor, int status) = 0;
    virtual ~Callback();
  };

  // Registers for SIGCHLD on the calling (loop) thread and checks the child on the next loop
  // pass, so that a child that ended before the registration is noticed too.
  ProcessMonitor(int pid, Callback* callback, const char* name);
  // Unregisters, then waits, blocking, for a child still held (detach first to avoid that).
  ~ProcessMonitor() override;

  void signalReceived(int signal) override;
  bool timerExpired(plat::Timer* timer) override;

  // As PidCleanup::wait: the raw status is written and the callback is not told.
  bool wait(int* status, int timeoutMs);
  // Sends signal to a held child; a failure is logged and the monitor detaches.
  void kill(int signal);
  // Forgets the callback and hands a held pid to the detached-child reaper.
  void detach();

  PidCleanup child;
  Callback* callback;
  plat::Timer timer{this};
};

// kill(pid, signal); failure throws SystemException "kill(<pid>,<signal name>)". pid must be > 0.
void killProcess(int pid, int signal);

// Hands a child that nobody waits for to the process-wide reaper, which reaps it at once when it
// has ended and otherwise when SIGCHLD reaches a loop thread. On a thread without an event
// manager the pid is kept until the reaper next runs: at the next detached pid, when a loop
// thread first uses the reaper, and at every SIGCHLD after that.
void detachPid(int pid);

} // namespace os
