/*
 * Reaps child processes by pid, so that each pid has one owner at a time and -1 marks an owner
 * that holds none. A monitor reacts to SIGCHLD or its first timer pass: it looks at the child
 * without reaping it, tells its callback, reaps, then reports the status. Timed waits poll with
 * non-blocking reaps between sleeps. Detaching moves a pid into one process-wide list, which is
 * scanned on SIGCHLD and whenever another pid is added.
 */
#include "base/os/unix/ProcessMonitor.h"

#include <sys/select.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <exception>
#include <vector>

#include "base/io/FdManager.h"
#include "base/plat/Assertion.h"
#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
#include "base/plat/time.h"

namespace os {

namespace {

plat::LogSrc vlog("ProcessMonitor");

// The reaper of children that nobody waits for.
class PidManager : public SignalHandler::Callback {
public:
  // The dispatcher is made first, so that it is destroyed after this object at exit.
  PidManager() { SignalHandler::instance(); }
  ~PidManager() override {
    if (registered)
      SignalHandler::instance()->setCallback(SIGCHLD, this, false);
  }

  // Registers for SIGCHLD once the calling thread has an event manager, and reaps what ended
  // while nobody listened.
  void listen() {
    if (!registered && io::FdManager::current()) {
      SignalHandler::instance()->setCallback(SIGCHLD, this, true);
      registered = true;
      // Children that ended before the registration send no further SIGCHLD, so the list is
      // scanned once here.
      signalReceived(SIGCHLD);
    }
  }

  void signalReceived(int) override {
    for (size_t i = 0; i < pids.size();) {
      int raw = 0;
      // Asks for each listed pid by number: waiting for any child would take statuses that belong
      // to other owners. Several ends may also arrive as one SIGCHLD, so the whole list is
      // checked.
      pid_t result = waitpid(pids[i], &raw, WNOHANG);
      if (result == 0) {
        ++i;
        continue;
      }
      if (result > 0) {
        if (!WIFEXITED(raw) || WEXITSTATUS(raw) != 0)
          logChildExit(static_cast<unsigned long>(pids[i]), "<detached>", raw);
      } else {
        vlog.error("waitpid(%lu) detached: %s", static_cast<unsigned long>(pids[i]),
                   plat::SystemException("", errno).message);
      }
      // The next pid moves into slot i, so the index stays where it is.
      pids.erase(pids.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }

  std::vector<int> pids;
  bool registered = false;
};

PidManager& pidManager() {
  static PidManager manager;
  return manager;
}

} // namespace

// The low seven bits decide: 0x0300 has none set and gives 3, 0x008b gives -11 because the 0x80
// core flag is masked out, and 0x137f gives -1.
int exitStatus(int raw) {
  if ((raw & 0x7f) == 0)
    return (raw >> 8) & 0xff;
  if ((raw & 0x7f) == 0x7f)
    return -1;
  return -(raw & 0x7f);
}

void logChildExit(unsigned long pid, const char* name, int raw) {
  if (WIFSIGNALED(raw)) {
    const char* sigName = signalName(WTERMSIG(raw));
    if (sigName)
      vlog.debug("child %lu (%s) exited with %s %s", pid, name, "signal", sigName);
    else
      vlog.debug("child %lu (%s) exited with %s %d", pid, name, "signal", WTERMSIG(raw));
  } else {
    vlog.debug("child %lu (%s) exited with %s %d", pid, name, "status", exitStatus(raw));
  }
}

PidCleanup::~PidCleanup() {
  if (pid == -1)
    return;
  try {
    reap(nullptr, false);
  } catch (plat::Exception& e) {
    vlog.error("~PidCleanup: %s", e.message);
  } catch (...) {
    std::terminate();
  }
}

bool PidCleanup::reap(int* status, bool noHang) {
  int raw = 0;
  pid_t result;
  do {
    result = waitpid(pid, &raw, noHang ? WNOHANG : 0);
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    int err = errno;
    // Dropped before the throw, so that the destructor does not wait for this pid again.
    pid = -1;
    throw plat::SystemException("waitpid", err);
  }
  if (result == 0)
    return false;
  if (status)
    *status = raw;
  if (WIFSIGNALED(raw) || (WIFEXITED(raw) && WEXITSTATUS(raw) != 0))
    logChildExit(static_cast<unsigned long>(pid), name.isNull() ? "<unknown>" : name.get(), raw);
  pid = -1;
  return true;
}

bool PidCleanup::wait(int* status, int timeoutMs) {
  // Nothing held: nothing to wait for, whatever the time-out.
  if (pid == -1)
    return false;
  if (timeoutMs <= 0)
    return reap(status, timeoutMs == 0);
  // A time-out of 300 ms gives 50, 5000 gives 500 and 600000 gives 1000.
  const int interval = std::clamp(timeoutMs / 10, 50, 1000);
  const int64_t start = plat::getMonoTime();
  int sleepMs = 0;
  do {
    if (io::FdManager::current())
      pidManager().listen();
    if (sleepMs > 0) {
      timeval tv = {sleepMs / 1000, (sleepMs % 1000) * 1000};
      // EINTR is the early wake-up by a signal: the loop goes on to poll the child at once.
      if (select(0, nullptr, nullptr, nullptr, &tv) < 0 && errno != EINTR)
        throw plat::SystemException("select", errno);
    }
    if (pid != -1 && reap(status, true))
      return true;
    // Counts in 100 ns units, 10000 to the millisecond, and rounds up: with 5000 units left, (5000
    // + 9999) / 10000 is 1, so the loop sleeps once more instead of giving up early.
    int64_t remaining = (int64_t(timeoutMs) * 10000 + start - plat::getMonoTime() + 9999) / 10000;
    remaining = std::clamp<int64_t>(remaining, 0, INT_MAX);
    sleepMs = static_cast<int>(std::min<int64_t>(interval, remaining));
  } while (sleepMs > 0);
  return false;
}

bool PidCleanup::ended() {
  if (pid == -1)
    return false;
  // Zeroed because waitid also returns 0 when the child still runs; si_pid then does not match
  // pid.
  siginfo_t info = {};
  int result;
  do {
    result = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    int err = errno;
    pid = -1;
    throw plat::SystemException("waitid", err);
  }
  return info.si_pid == pid;
}

void ProcessMonitor::Callback::processEnded(ProcessMonitor*) {}

ProcessMonitor::Callback::~Callback() = default;

ProcessMonitor::ProcessMonitor(int pid, Callback* callback_, const char* name)
    : callback(callback_) {
  child.pid = pid;
  child.name = name;
  SignalHandler::instance()->setCallback(SIGCHLD, this, true);
  timer.start(0);
}

ProcessMonitor::~ProcessMonitor() {
  SignalHandler::instance()->setCallback(SIGCHLD, this, false);
  timer.stop();
}

void ProcessMonitor::signalReceived(int) {
  if (child.pid == -1)
    return;
  try {
    // SIGCHLD may concern any other child, so most of the work depends on this look.
    if (!child.ended())
      return;
    if (callback)
      callback->processEnded(this);
    int raw = 0;
    // The pid is tested again because processEnded may have detached the monitor. The reap comes
    // before the callback test, so a child without a callback is reaped too.
    if (child.pid != -1 && child.reap(&raw, true) && callback)
      callback->processExited(this, exitStatus(raw));
  } catch (plat::Exception& e) {
    vlog.error("%s", e.message);
  }
}

bool ProcessMonitor::timerExpired(plat::Timer*) {
  signalReceived(0);
  return false;
}

bool ProcessMonitor::wait(int* status, int timeoutMs) {
  return child.wait(status, timeoutMs);
}

void ProcessMonitor::kill(int signal) {
  if (child.pid == -1)
    return;
  try {
    killProcess(child.pid, signal);
  } catch (plat::Exception& e) {
    vlog.error("%s", e.message);
    detach();
  }
}

void ProcessMonitor::detach() {
  callback = nullptr;
  if (child.pid != -1) {
    detachPid(child.pid);
    // The list owns the pid now; keeping it here would make the destructor wait for it as well.
    child.pid = -1;
  }
}

void killProcess(int pid, int signal) {
  // kill takes 0 and negative numbers as process groups, and -1 as every process it may signal.
  PLAT_ASSERT(pid > 0);
  if (::kill(pid, signal) == 0)
    return;
  // Saved before signalName runs, which might change errno.
  int err = errno;
  if (const char* sigName = signalName(signal))
    throw plat::SystemExceptionFmt("kill(%ld,%s)", err, static_cast<long>(pid), sigName);
  throw plat::SystemExceptionFmt("kill(%ld,%d)", err, static_cast<long>(pid), signal);
}

void detachPid(int pid) {
  PidManager& manager = pidManager();
  manager.listen();
  manager.pids.push_back(pid);
  // The new pid may have ended before it was listed, its SIGCHLD already spent, so it is checked
  // right after being added.
  manager.signalReceived(SIGCHLD);
}

} // namespace os
