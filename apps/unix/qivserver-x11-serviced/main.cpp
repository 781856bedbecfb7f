// qivserver-x11-serviced: the root daemon that keeps the server core running.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "apps/unix/qivserver-x11-serviced/LogDestSyslog.h"
#include "apps/unix/qivserver-x11-serviced/ServerLauncher.h"
#include "apps/unix/qivserver-x11-serviced/daemonMessages.h"
#include "base/loc/Localize.h"
#include "base/os/AppLoop.h"
#include "base/os/unix/LaunchProcess.h"
#include "base/os/unix/SignalHandler.h"
#include "base/plat/ConfigParameter.h"
#include "base/plat/Configuration.h"
#include "base/plat/DString.h"
#include "base/plat/Exception.h"
#include "base/plat/LogDestFile.h"
#include "base/plat/LogSrc.h"
#include "base/plat/file.h"
#include "base/plat/help.h"
#include "base/plat/pathname.h"
#include "base/plat/unix/LockFile.h"
#include "libs/product/init.h"

namespace {

const bool messagesRegistered = (serviced::registerDaemonMessages(), true);

const char* const appName = "tqivserver-x11-serviced";

plat::StringParameter pidFile("PidFile", plat::LocDesc("qivserverx11d_param_pidfile"),
                              "/var/run/tqivserver-x11-serviced.pid");
plat::BoolParameter foreground("fg", plat::LocDesc("qivserverx11d_param_foreground"), false);

plat::LogSrc vlog("tqivserver-x11-serviced");

void setIfDifferent(plat::String& text, const char* value) {
  if (plat::strCompare(text.get(), value) != 0)
    text = value;
}

const char* tr(const char* key) {
  return loc::translate(key, __FILE__, __LINE__, false);
}

[[noreturn]] void printDaemonUsage(int mode, plat::Configuration* registry) {
  if (mode == 2) {
    plat::printParamsXml(registry);
  } else {
    plat::printProductInfo();
    printf("%s %s [OPTION...] [COMMAND]\n", tr("plat_usage_label"), appName);
    printf("\n%s\n", tr("qivserverx11d_usage_commands_list"));
    plat::DString help;
    help.appendFormat("  -h[elp] [all]    %s", tr("plat_usage_help"));
    loc::wordWrap(help, 80, 19);
    printf("%s\n", help.get());
    printf("\n%s\n", tr("plat_configuration_option_usage_only"));
    registry->printUsage(mode == 1, true);
  }
  fflush(stdout);
  exit(1);
}

// Standard error with the message wrapped to 80 columns.
void printWrapped(const char* message) {
  plat::DString text;
  text.append(message);
  loc::wordWrap(text, 80, 0);
  fprintf(stderr, "%s\n", text.get());
}

// The pipe through which a detached daemon tells the process that started it whether it came
// up: one NUL byte once it runs, or the text of the error that ended its start-up. The starting
// process ends with 0 or 1 accordingly, so a second daemon cannot report success.
class StartReport {
public:
  // In the starting process: waits for the report and ends the process.
  [[noreturn]] static void await(int fd) {
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) != 0) {
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        break;
      text.append(buf, n);
    }
    if (!text.empty() && text[0] == '\0')
      _exit(0);
    printWrapped(text.empty() ? "The daemon ended during start-up" : text.c_str());
    _exit(1);
  }

  void started() { send(std::string(1, '\0')); }
  void failed(const char* message) { send(message); }

  int fd = -1;

private:
  void send(const std::string& text) {
    if (fd < 0)
      return;
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
    close(fd);
    fd = -1;
  }
};

void prepareDaemon() {
  umask(022);
  if (chdir("/") != 0)
    throw plat::SystemException("Unable to change directory", errno);
}

// Detaches: the starting process waits for the report; the daemon's standard descriptors
// become /dev/null.
void daemonise(StartReport& report) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    throw plat::SystemException("pipe", errno);
  if (!os::forkDetached(nullptr)) {
    close(fds[1]);
    StartReport::await(fds[0]);
  }
  close(fds[0]);
  report.fd = fds[1];
  for (int fd = 0; fd <= 2; ++fd)
    close(fd);
  os::ensureStdFds();
}

// Keeps SIGHUP, SIGINT and SIGTERM handled from the end of the loop until the core has been
// stopped and the pid file removed: a repeated signal must not end the daemon half-way, leaving
// the core running under init and the pid file behind.
class SignalsWhileStopping : public os::SignalHandler::Callback {
public:
  ~SignalsWhileStopping() override {
    if (registered) {
      for (int signal : signals)
        os::SignalHandler::instance()->setCallback(signal, this, false);
    }
  }
  void hold() {
    for (int signal : signals)
      os::SignalHandler::instance()->setCallback(signal, this, true);
    registered = true;
  }
  // Runs only if a loop turns again; the daemon is stopping already.
  void signalReceived(int signal) override {
    vlog.info("Got signal %s while stopping", os::signalName(signal));
  }

  static constexpr int signals[] = {SIGHUP, SIGINT, SIGTERM};

private:
  bool registered = false;
};

// Before anything is opened: a closed standard descriptor would otherwise be taken by the next
// file or pipe, and log lines would go into it; any other descriptor the starter left open would
// be kept for the daemon's life (a pipe whose reader never sees its end, a file never freed).
// Signals blocked or ignored by the starter would keep the daemon from stopping and reach the
// core; a reader of standard error or of the start report that has gone away must not end the
// daemon with SIGPIPE.
void startClean() {
  os::ensureStdFds();
  os::closeFrom(3);
  os::defaultSignalState();
  signal(SIGPIPE, SIG_IGN);
}

// The signals that stop the daemon or are logged by it.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : SignalsWhileStopping::signals)
    sigaddset(&set, signal);
  return set;
}

} // namespace

int main(int, char** argv) {
  bool earlyLogging = true;
  StartReport report;
  try {
    startClean();
    const char* logSpec = os::defaultDaemonLogDest(appName);
    setIfDifferent(plat::versionInfo.version, "8.5.2 (r30)");
    setIfDifferent(plat::versionInfo.buildVersion, "8.5.2.30");
    // The daemon keeps nothing in a profile folder; making one would also fail, and hide the
    // refusal below, for an account whose home is missing or read-only.
    initProduct(argv[0], appName, "qivserverx11d_app_name_r", logSpec, false, true, false);
    prepareDaemon();
    plat::Configuration::global()->parseCommandLine(argv + 1, printDaemonUsage);
    if (getuid() != 0 || geteuid() != 0)
      throw plat::Exception("Program must be run as root");
    if (!foreground.getValue()) {
      daemonise(report);
      // Standard error is /dev/null from here on, never the journal.
      plat::Configuration::global()->set("Log", os::defaultDaemonLogDest(appName), 0);
    }
    if (pidFile.priority() == 0)
      plat::mkDirMatchParent(plat::dirName(pidFile.getValue()).get(), false);
    SignalsWhileStopping stopping;
    // Held off from before the pid file exists until the launcher handles them: their default
    // action would end the daemon and leave the file behind.
    const sigset_t held = stopSignals();
    sigprocmask(SIG_BLOCK, &held, nullptr);
    // Root writes and removes the pid file: only through a folder that no other account can swap.
    os::LockFile lock(pidFile.getValue(), true);
    if (lock.fd < 0)
      throw plat::Exception("Already running");
    plat::enableFileLogging(true);
    plat::finishEarlyLogging();
    earlyLogging = false;

    os::AppLoop loop;
    serviced::ServerLauncher launcher;
    for (int signal : SignalsWhileStopping::signals)
      os::SignalHandler::instance()->setCallback(signal, &launcher, true);
    sigprocmask(SIG_UNBLOCK, &held, nullptr);
    launcher.restartTimer.start(0);
    report.started();
    int status = loop.run();
    stopping.hold();
    for (int signal : SignalsWhileStopping::signals)
      os::SignalHandler::instance()->setCallback(signal, &launcher, false);
    // A stop that left processes of the core's tree running is no success.
    return launcher.stop() ? status : 1;
  } catch (const plat::Exception& e) {
    if (earlyLogging)
      printWrapped(e.message);
    else
      vlog.error("%s", e.message);
    report.failed(e.message);
    return 1;
  }
}
