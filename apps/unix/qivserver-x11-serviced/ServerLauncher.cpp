#include "apps/unix/qivserver-x11-serviced/ServerLauncher.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <map>
#include <set>
#include <vector>

#include "base/os/AppLoop.h"
#include "base/os/unix/LaunchProcess.h"
#include "base/plat/DString.h"
#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
#include "base/plat/time.h"
#include "base/plat/unix/osutil.h"
#include "base/plat/unix/rootAlone.h"

namespace serviced {

namespace {

plat::LogSrc vlog("tqivserver-x11-serviced");

constexpr int quickDelaySeconds = 5;
constexpr int slowDelaySeconds = 3600;
constexpr int stopWaitMs = 2000;
// An orphan's adoption sends no signal: the stop looks again at least this often.
constexpr int stopPollMs = 20;
// A child that outlives its SIGKILL this long, with nothing else ending, is given up.
constexpr int killWaitMs = 5000;
// A tree that forks as fast as it is ended is given up this long after the first SIGKILL.
constexpr int killLimitMs = 20000;
// The most pids that the line on what a stop left names.
constexpr size_t loggedPids = 10;

// Puts the core into a session of its own, which it leads as it leads its process group: no
// process of the core's tree can join a group of the daemon's session (another job of the shell
// that started the daemon in the foreground), so the groups the stop signals hold only the tree.
class OwnSession : public os::LaunchProcess::PreExecCallback {
public:
  void preExec(os::LaunchProcess&, int* errorFd) override {
    if (setsid() < 0)
      os::reportExecError(errorFd, errno, "setsid");
  }
};

// The core has ended (or is no longer held); a failed check counts as ended, having dropped the
// pid.
bool coreEnded(os::ProcessMonitor* monitor) {
  try {
    return !monitor || monitor->child.pid == -1 || monitor->child.ended();
  } catch (const plat::Exception& e) {
    vlog.error("%s", e.message);
    return true;
  }
}

// The processes of the tree below the given children that have not ended, as one listing of
// /proc shows them; a child that it does not list counts as the caller found it.
std::vector<int> runningTree(const std::vector<os::ProcStat>& children,
                             const std::vector<os::ProcStat>& processes) {
  std::multimap<int, const os::ProcStat*> byParent;
  for (const os::ProcStat& process : processes)
    byParent.emplace(process.ppid, &process);
  std::vector<const os::ProcStat*> tree;
  // A listing is no snapshot: a number given again meanwhile could close a loop.
  std::set<int> seen;
  for (const os::ProcStat& child : children) {
    if (seen.insert(child.pid).second)
      tree.push_back(&child);
  }
  for (size_t i = 0; i < tree.size(); ++i) {
    auto below = byParent.equal_range(tree[i]->pid);
    for (auto it = below.first; it != below.second; ++it) {
      if (seen.insert(it->second->pid).second)
        tree.push_back(it->second);
    }
  }
  std::vector<int> running;
  for (const os::ProcStat* process : tree) {
    if (!process->ended)
      running.push_back(process->pid);
  }
  return running;
}

// Names how many processes a stop left running, and the first of them; none named: the kernel
// knows children that /proc does not list (a /proc of another pid namespace).
void logStillRunning(const std::vector<int>& running) {
  plat::DString left;
  if (running.empty())
    left.append("(not listed in /proc)");
  else
    left.appendFormat("%d (", static_cast<int>(running.size()));
  for (size_t i = 0; i < running.size() && i < loggedPids; ++i)
    left.appendFormat(i ? " %d" : "%d", running[i]);
  if (running.size() > loggedPids)
    left.append(" ...");
  if (!running.empty())
    left.append(")");
  vlog.error("Server processes still running after SIGKILL: %s", left.get());
}

} // namespace

ServerLauncher::ServerLauncher(Clock clock_) : clock(clock_ ? clock_ : plat::getMonoTime) {
  windowStart = clock();
  if (!os::procShowsOwnPids())
    vlog.error("/proc does not show this daemon's pid namespace: stopping the server cannot find "
               "the processes it leaves behind");
}

ServerLauncher::~ServerLauncher() {
  if (!stopped)
    stop();
}

bool ServerLauncher::stop() {
  stopped = true;
  bool clean = stopCore();
  if (monitor) {
    try {
      monitor->wait(nullptr, 0);
    } catch (const plat::Exception& e) {
      vlog.error("%s", e.message);
    }
    monitor->detach();
    monitor.reset();
  }
  clean = clean && !unlistedChildLeft();
  restartTimer.stop();
  return clean;
}

bool ServerLauncher::unlistedChildLeft() {
  orphans.reapEnded();
  if (os::peekEndedChild() == -1)
    return false;
  logStillRunning({});
  return true;
}

bool ServerLauncher::stopCore() {
  // SIGCHLD is taken here rather than dispatched, so that each end wakes the stop at once.
  sigset_t childEnds, saved;
  sigemptyset(&childEnds);
  sigaddset(&childEnds, SIGCHLD);
  sigprocmask(SIG_BLOCK, &childEnds, &saved);
  const int self = getpid();
  const int ownGroup = getpgrp();
  const bool listable = os::procShowsOwnPids();
  std::set<int> termed;  // pids, and groups as negative numbers, sent SIGTERM
  std::set<int> killed;  // children sent SIGKILL, until reaped
  std::set<int> killedBelow;  // processes below the children sent SIGKILL
  const int64_t start = plat::getMonoTime();
  int64_t lastProgress = start;
  bool clean = true;
  for (;;) {
    const bool ended = coreEnded(monitor.get());
    // Read after the check: a core that failed it is no longer held, and is one child among
    // others.
    const int core = monitor ? monitor->child.pid : -1;
    // Listed after the check: a core seen ended has handed its children over already. The
    // kernel confirms each one, and the core is one even where /proc does not list it.
    std::vector<os::ProcStat> processes = os::listProcesses();
    std::vector<os::ProcStat> children;
    bool others = false, coreListed = false;
    for (os::ProcStat& process : processes) {
      if (process.ppid == self && os::isChild(process.pid, &process.ended)) {
        children.push_back(process);
        others = others || process.pid != core;
        coreListed = coreListed || process.pid == core;
      }
    }
    if (core != -1 && !coreListed)
      children.push_back({core, self, core, ended});
    bool progress = false;
    // The kernel has the last word; only an ended core, which hides the other children from it,
    // leaves it to the list made after the core ended, and to the caller once the core is reaped.
    if (!others && (core == -1 || ended)) {
      int left = os::peekEndedChild();
      if (left == -1 || (left == core && ended))
        break;
      if (left == 0 && !listable) {
        logStillRunning({});
        clean = false;
        break;
      }
      // Ended since the listing, or not listed at all.
      progress = left > 0 && left != core && orphans.reap(left);
    }
    const int64_t now = plat::getMonoTime();
    const int signal = (now - start) / 10000 < stopWaitMs ? SIGTERM : SIGKILL;
    if (signal == SIGTERM)
      lastProgress = now;
    // A child is ours until reaped, and so is its number: it is signalled as a pid and as the
    // group it may lead. The group it belongs to (where a fleeing forker's newest generation is)
    // is read again just before its signal: the number the listing showed is free once the child
    // has left that group, and may lead another process's group by now; while the child is in
    // it, it cannot. That group comes first, right after the read: a signal to the child or to
    // the group it leads may make it leave (in a handler of SIGTERM), and free the number before
    // the group's signal. Right after the listing, and before any reap, which may free the
    // numbers.
    for (const os::ProcStat& child : children) {
      os::ProcStat stat;
      const bool member = listable && os::readProcStat(child.pid, &stat) && stat.pgid != child.pid;
      for (int target : {member ? -stat.pgid : 0, -child.pid, child.pid}) {
        if (target == 0 || target == -ownGroup || (target < 0 && -target <= 1))
          continue;
        if (signal == SIGTERM && !termed.insert(target).second)
          continue;
        kill(target, signal);
      }
      if (signal == SIGKILL && !child.ended && killed.insert(child.pid).second)
        progress = true;
    }
    // Below the children, every process of the tree this listing shows, each through a handle
    // on it.
    if (treeHandles) {
      std::vector<int> childPids;
      for (const os::ProcStat& child : children)
        childPids.push_back(child.pid);
      os::reachDescendants(processes, childPids, [&](int pid, int handle) {
        if (signal == SIGTERM && !termed.insert(pid).second)
          return;
        if (os::signalByHandle(handle, signal) && signal == SIGKILL &&
            killedBelow.insert(pid).second)
          progress = true;
      });
    }
    for (os::ProcStat& child : children) {
      if (child.pid != core && orphans.reap(child.pid)) {
        killed.erase(child.pid);
        child.ended = true;
        progress = true;
      }
    }
    if (progress)
      lastProgress = now;
    // Only what survives SIGKILL (uninterruptible sleep) outlasts the first; a tree that forks
    // as fast as it is ended, whatever ends meanwhile, the second.
    if ((now - lastProgress) / 10000 >= killWaitMs ||
        (now - start) / 10000 >= stopWaitMs + killLimitMs) {
      logStillRunning(runningTree(children, processes));
      clean = false;
      break;
    }
    if (!progress) {
      timespec poll = {0, stopPollMs * 1000000L};
      sigtimedwait(&childEnds, nullptr, &poll);
    }
  }
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  return clean;
}

bool ServerLauncher::timerExpired(plat::Timer*) {
  try {
    launchServer();
  } catch (const plat::Exception& e) {
    plat::DString reason;
    reason.appendFormat("Error launching server: %s", e.message);
    scheduleRestart(reason.get());
  }
  return false;
}

void ServerLauncher::launchServer() {
  plat::String path = corePath;
  if (!path.buf)
    path = plat::formatString("%s/%s", os::getProgramDir().str(), coreProgram);
  // The core runs as root: checked before every start. The walk has shown that no account but
  // root can change a folder or link on the way, so nobody else can put another file under
  // this path before the exec; executed by path, a script core runs too, and the process is
  // named after its program.
  close(os::openRootAloneFile(path.buf));
  os::LaunchProcess::Config cfg;
  cfg.args = {path, plat::String("-service")};
  // The core gets the standard descriptors and nothing else of the daemon's.
  cfg.closeFrom = 3;
  OwnSession ownSession;
  os::LaunchProcess launcher(cfg);
  launcher.preExec = &ownSession;
  launcher.launch();
  monitor = launcher.createMonitor(this);
}

void ServerLauncher::signalReceived(int signal) {
  vlog.info("Got signal %s", os::signalName(signal));
  if (signal != SIGHUP)
    os::AppLoop::quit(0);
}

void ServerLauncher::processEnded(os::ProcessMonitor*) {
  // Helpers the core left behind go before the next core starts.
  endedCoreStopped = stopCore();
}

void ServerLauncher::processExited(os::ProcessMonitor*, int status) {
  if (endedCoreStopped)
    unlistedChildLeft();
  endedCoreStopped = false;
  plat::DString reason;
  reason.appendFormat("Server exited with status %d", status);
  scheduleRestart(reason.get());
}

void ServerLauncher::scheduleRestart(const char* reason) {
  ++restartCount;
  int64_t now = clock();
  int delay = quickDelaySeconds;
  if (now - windowStart <= windowTicks) {
    if (restartCount > maxQuickRestarts)
      delay = slowDelaySeconds;
  } else {
    restartCount = 0;
    windowStart = now;
  }
  vlog.notice("%s, restarting in %ds", reason, delay);
  restartTimer.start(delay * 1000);
}

} // namespace serviced
