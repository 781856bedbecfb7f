#include "apps/unix/qivserver-x11-serviced/ServerLauncher.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "base/os/AppLoop.h"
#include "base/os/unix/LaunchProcess.h"
#include "base/plat/DString.h"
#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
#include "base/plat/pathname.h"
#include "base/plat/time.h"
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

// Nothing of the group is left once the core has been reaped and no process remains in it.
bool groupGone(os::ProcessMonitor& monitor, int group) {
  try {
    if (monitor.child.pid != -1)
      monitor.wait(nullptr, 0);
  } catch (const plat::Exception& e) {
    vlog.error("%s", e.message);
  }
  return monitor.child.pid == -1 && kill(-group, 0) != 0 && errno == ESRCH;
}

} // namespace

ServerLauncher::ServerLauncher(Clock clock_) : clock(clock_ ? clock_ : plat::getMonoTime) {
  windowStart = clock();
}

ServerLauncher::~ServerLauncher() {
  if (monitor) {
    stopGroup();
    monitor->detach();
    monitor.reset();
  }
  restartTimer.stop();
}

void ServerLauncher::stopGroup() {
  if (group <= 0 || !monitor)
    return;
  int pgid = group;
  group = -1;
  if (kill(-pgid, SIGTERM) != 0)
    return;  // nothing left in it
  int64_t deadline = plat::getMonoTime() + int64_t(stopWaitMs) * 10000;
  while (!groupGone(*monitor, pgid)) {
    if (plat::getMonoTime() >= deadline) {
      kill(-pgid, SIGKILL);
      return;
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
  plat::String path = os::findProgram(coreProgram, true, false);
  // The core runs as root: checked before every start, so that mending the permissions heals.
  os::requireRootAlone(plat::dirName(path.buf).buf, true);
  os::requireRootAlone(path.buf, false);
  os::LaunchProcess::Config cfg;
  cfg.args = {path, plat::String("-service")};
  // The core gets the standard descriptors and nothing else of the daemon's.
  cfg.closeFrom = 3;
  OwnProcessGroup ownGroup;
  os::LaunchProcess launcher(cfg);
  launcher.preExec = &ownGroup;
  launcher.launch();
  monitor = launcher.createMonitor(this);
  // The exec has happened when launch returns, so the core already leads its group.
  group = monitor->child.pid;
}

void ServerLauncher::signalReceived(int signal) {
  vlog.info("Got signal %s", os::signalName(signal));
  if (signal != SIGHUP)
    os::AppLoop::quit(0);
}

void ServerLauncher::processExited(os::ProcessMonitor*, int status) {
  // Helpers the core left behind go before the next core starts.
  stopGroup();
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
