#include "apps/unix/qivserver-x11-serviced/ServerLauncher.h"

#include <csignal>

#include "base/os/AppLoop.h"
#include "base/os/unix/LaunchProcess.h"
#include "base/os/unix/osutil.h"
#include "base/plat/DString.h"
#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
#include "base/plat/time.h"

namespace serviced {

namespace {

plat::LogSrc vlog("tqivserver-x11-serviced");

constexpr int quickDelaySeconds = 5;
constexpr int slowDelaySeconds = 3600;
constexpr int stopWaitMs = 2000;

} // namespace

ServerLauncher::ServerLauncher(Clock clock_) : clock(clock_ ? clock_ : plat::getMonoTime) {
  windowStart = clock();
}

ServerLauncher::~ServerLauncher() {
  if (monitor) {
    monitor->kill(SIGTERM);
    int status;
    if (!monitor->wait(&status, stopWaitMs))
      monitor->kill(SIGKILL);
    monitor->detach();
    monitor.reset();
  }
  restartTimer.stop();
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
  os::LaunchProcess::Config cfg;
  cfg.args = {path, plat::String("-service")};
  // The core gets the standard descriptors and nothing else of the daemon's.
  cfg.closeFrom = 3;
  os::LaunchProcess launcher(cfg);
  launcher.launch();
  monitor = launcher.createMonitor(this);
}

void ServerLauncher::signalReceived(int signal) {
  vlog.info("Got signal %s", os::signalName(signal));
  if (signal != SIGHUP)
    os::AppLoop::quit(0);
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
