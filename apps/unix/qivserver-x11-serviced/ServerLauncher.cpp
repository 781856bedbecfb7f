#include "apps/unix/qivserver-x11-serviced/ServerLauncher.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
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

} // namespace

ServerLauncher::ServerLauncher(Clock clock_) : clock(clock_ ? clock_ : plat::getMonoTime) {
  windowStart = clock();
}

ServerLauncher::~ServerLauncher() {
  stopCore();
  if (monitor) {
    try {
      monitor->wait(nullptr, 0);
    } catch (const plat::Exception& e) {
      vlog.error("%s", e.message);
    }
    monitor->detach();
    monitor.reset();
  }
  restartTimer.stop();
}

void ServerLauncher::stopCore() {
  // SIGCHLD is taken here rather than dispatched, so that each end wakes the stop at once.
  sigset_t childEnds, saved;
  sigemptyset(&childEnds);
  sigaddset(&childEnds, SIGCHLD);
  sigprocmask(SIG_BLOCK, &childEnds, &saved);
  const int self = getpid();
  const int ownGroup = getpgrp();
  std::set<int> termed;  // pids, and groups as negative numbers, sent SIGTERM
  std::set<int> killed;  // children sent SIGKILL, until reaped
  const int64_t start = plat::getMonoTime();
  int64_t lastProgress = start;
  for (;;) {
    const bool ended = coreEnded(monitor.get());
    // Read after the check: a core that failed it is no longer held, and is one child among
    // others.
    const int core = monitor ? monitor->child.pid : -1;
    // Listed after the check: a core seen ended has handed its children over already. The
    // kernel confirms each one, and the core is one even where /proc does not list it.
    std::vector<os::ProcStat> children;
    bool others = false, coreListed = false;
    for (os::ProcStat& process : os::listProcesses()) {
      if (process.ppid == self && os::isChild(process.pid, &process.ended)) {
        children.push_back(process);
        others = others || process.pid != core;
        coreListed = coreListed || process.pid == core;
      }
    }
    if (core != -1 && !coreListed)
      children.push_back({core, self, core, ended});
    // The kernel has the last word; only an ended core, which hides the other children from it,
    // leaves it to the list made after the core ended.
    if (!others && (core == -1 || ended)) {
      int left = os::peekEndedChild();
      if (left == -1 || (left == core && ended))
        break;
    }
    const int64_t now = plat::getMonoTime();
    const int signal = (now - start) / 10000 < stopWaitMs ? SIGTERM : SIGKILL;
    if (signal == SIGTERM)
      lastProgress = now;
    bool progress = false;
    // A child is ours until reaped, and so are its number and its group's number: each is
    // signalled as a pid, as a group it may lead and as the group it belongs to (where a fleeing
    // forker's newest generation is). Groups before any reap, which may free their numbers.
    for (const os::ProcStat& child : children) {
      for (int target : {child.pid, -child.pid, -child.pgid}) {
        if (target == -ownGroup || (target < 0 && -target <= 1))
          continue;
        if (signal == SIGTERM && !termed.insert(target).second)
          continue;
        kill(target, signal);
      }
      if (signal == SIGKILL && !child.ended && killed.insert(child.pid).second)
        progress = true;
    }
    std::vector<int> running;
    for (const os::ProcStat& child : children) {
      if (child.pid != core && orphans.reap(child.pid)) {
        killed.erase(child.pid);
        progress = true;
      } else if (!child.ended) {
        running.push_back(child.pid);
      }
    }
    if (progress)
      lastProgress = now;
    // Only what survives SIGKILL (uninterruptible sleep) outlasts this.
    if ((now - lastProgress) / 10000 >= killWaitMs) {
      // The kernel counts children that /proc does not list when /proc belongs to another pid
      // namespace.
      plat::DString pids;
      for (int pid : running)
        pids.appendFormat(" %d", pid);
      vlog.error("Server processes still running after SIGKILL:%s",
                 pids.get() ? pids.get() : " (not listed in /proc)");
      break;
    }
    if (!progress) {
      timespec poll = {0, stopPollMs * 1000000L};
      sigtimedwait(&childEnds, nullptr, &poll);
    }
  }
  sigprocmask(SIG_SETMASK, &saved, nullptr);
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
  stopCore();
}

void ServerLauncher::processExited(os::ProcessMonitor*, int status) {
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
