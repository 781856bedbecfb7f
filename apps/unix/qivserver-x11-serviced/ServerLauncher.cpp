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
#include "base/plat/unix/FdHolder.h"
#include "base/plat/unix/osutil.h"
#include "base/plat/unix/rootAlone.h"

namespace serviced {

namespace {

plat::LogSrc vlog("tqivserver-x11-serviced");

constexpr int quickDelaySeconds = 5;
constexpr int slowDelaySeconds = 3600;
constexpr int stopWaitMs = 2000;
constexpr int stopPollMs = 20;

// Puts the core into a process group of its own, so that the helpers it starts are stopped with
// it and none is left running under init.
class OwnProcessGroup : public os::LaunchProcess::PreExecCallback {
public:
  void preExec(os::LaunchProcess&, int* errorFd) override {
    if (setpgid(0, 0) != 0)
      os::reportExecError(errorFd, errno, "setpgid");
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
  std::set<int> termed, killed;
  const int64_t start = plat::getMonoTime();
  for (;;) {
    bool ended = coreEnded(monitor.get());
    // Read after the check: a core that failed it is no longer held, and never signalled.
    const int core = monitor ? monitor->child.pid : -1;
    // The core's children are ours from the moment it has ended.
    std::vector<int> adopted = orphans.reap();
    if (ended && adopted.empty() && (core == -1 || !os::groupHasRunningMember(core, core)))
      return;
    int64_t elapsedMs = (plat::getMonoTime() - start) / 10000;
    if (elapsedMs >= 2 * stopWaitMs) {
      vlog.error("Server processes still running after SIGKILL");
      return;
    }
    int signal = elapsedMs < stopWaitMs ? SIGTERM : SIGKILL;
    std::set<int>& sent = signal == SIGTERM ? termed : killed;
    // An empty or missing group says nothing about the core: it may have left it.
    if (core != -1 && sent.insert(core).second) {
      kill(core, signal);
      kill(-core, signal);
    }
    for (int pid : adopted) {
      if (sent.insert(pid).second)
        kill(pid, signal);
    }
    plat::sleepMs(stopPollMs);
  }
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
  if (!path.buf) {
    // Only for its message on a missing core: the path it returns has its links resolved by
    // path, whoever owns them, so the walk below starts from the unresolved one.
    os::findProgram(coreProgram, true, false);
    path = plat::formatString("%s/%s", os::getProgramDir().str(), coreProgram);
  }
  // The core runs as root: checked before every start, so that mending the permissions heals,
  // and what was checked is what runs, whatever another account renames meanwhile.
  plat::FdHolder core(os::openRootAloneFile(path.buf), true);
  os::LaunchProcess::Config cfg;
  cfg.args = {path, plat::String("-service")};
  cfg.execFd = core.fd;
  // The core gets the standard descriptors and nothing else of the daemon's.
  cfg.closeFrom = 3;
  OwnProcessGroup ownGroup;
  os::LaunchProcess launcher(cfg);
  launcher.preExec = &ownGroup;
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
