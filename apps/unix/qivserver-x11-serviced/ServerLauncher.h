// Keeps one server core process running under the daemon: starts it with "-service", restarts
// it after every exit or failed start (5 s apart, an hour apart once more than 20 restarts fall
// within one hour), quits the loop on SIGINT and SIGTERM, and stops the core at the end.
// The core leads a session of its own, and the daemon adopts the orphans of its helpers:
// stopping the core stops it and everything descended from it.
#pragma once

#include <cstdint>
#include <memory>

#include "base/os/unix/ProcessMonitor.h"
#include "base/os/unix/ProcessTree.h"
#include "base/os/unix/SignalHandler.h"
#include "base/os/unix/Subreaper.h"
#include "base/plat/String.h"
#include "base/plat/Timer.h"

namespace serviced {

class ServerLauncher : public plat::Timer::Callback,
                       public os::SignalHandler::Callback,
                       public os::ProcessMonitor::Callback {
public:
  // The monotonic clock in 100 ns ticks; tests give one they can advance.
  using Clock = int64_t (*)();
  // The name of the server core program, looked for beside the daemon's own executable.
  static constexpr const char* coreProgram = "tqivserver-x11-core";
  static constexpr int64_t windowTicks = 36000000000LL;  // one hour
  static constexpr int maxQuickRestarts = 20;

  // Logs when /proc belongs to another pid namespace: the stop cannot list what the core leaves.
  explicit ServerLauncher(Clock clock = nullptr);
  // Stops a launcher that was not stopped.
  ~ServerLauncher() override;
  ServerLauncher(const ServerLauncher&) = delete;
  ServerLauncher& operator=(const ServerLauncher&) = delete;

  // Stops the core and what it left behind (stopCore), reaps the core without reporting its exit,
  // and stops the timer; once only. False when processes of the core's tree are left running
  // (logged), which the kernel may tell only once the core has been reaped.
  bool stop();
  // The launch step; never repeats by itself.
  bool timerExpired(plat::Timer* timer) override;
  // SIGHUP is only logged; SIGINT and SIGTERM quit the loop with 0.
  void signalReceived(int signal) override;
  // Stops what the core left behind before the next start, while the core is still unreaped.
  // The next start comes whatever the stop left.
  void processEnded(os::ProcessMonitor* monitor) override;
  void processExited(os::ProcessMonitor* monitor, int status) override;

  plat::Timer restartTimer{this};
  // The monitor of the core last launched, kept after its exit until the next launch.
  std::unique_ptr<os::ProcessMonitor> monitor;
  int restartCount = 0;
  int64_t windowStart;
  // The core's path; null: coreProgram beside the daemon's own executable (tests name another).
  plat::String corePath;
  // Makes the daemon the parent of whatever the core's helpers orphan, the core's own excepted.
  os::Subreaper orphans{[this](int pid) { return monitor && monitor->child.pid == pid; }};
  // Whether the stop reaches the whole tree below its children in each round, through handles
  // that name one process alone; without them (a kernel before 5.3, or a benchmark's baseline)
  // a deeper level is reached only once its parent has died and it has been adopted.
  bool treeHandles = os::processHandlesAvailable();

private:
  // Reaches the core by a walk that only root can change (os::openRootAloneFile) and executes
  // the path it checked; a refusal throws.
  void launchServer();
  // Ends the core and every descendant: SIGTERM, then after 2000 ms SIGKILL, to each child (the
  // core and the orphans it left, adopted as each parent ends), the group each child leads and
  // the group each belongs to, and, with treeHandles, to every process below the children,
  // listing the processes from /proc afresh each round and reaping all children but the core.
  // Each process is sent SIGTERM once, SIGKILL every round. Returns true once the kernel says no
  // child is left but the ended core. Gives up and returns false, logging what is left, when
  // children have outlived their SIGKILL for 5 s with nothing else ending, when a tree that forks
  // as fast as it is ended is still running 20 s after the first SIGKILL, or when the kernel knows
  // children that /proc does not list. The core is never reaped here, and a group is signalled only
  // while a child of ours leads it or belongs to it, which is read again just before the signal
  // and signalled before the child, so that its number cannot have been given to another process
  // (the daemon's own group never). Left open: a child that leaves its group by itself between
  // that read and the signal.
  bool stopCore();
  // Asked once the core has been reaped, which until then hides the other children from the
  // kernel, after a stop that left none that /proc lists: true, logged, when the kernel still
  // knows a child (a /proc of another pid namespace).
  bool unlistedChildLeft();
  // Counts the restart in its window, logs reason with the delay and arms the timer.
  void scheduleRestart(const char* reason);

  Clock clock;
  bool stopped = false;
  // Whether the stop at the core's last end left nothing that it could list.
  bool endedCoreStopped = false;
};

} // namespace serviced
