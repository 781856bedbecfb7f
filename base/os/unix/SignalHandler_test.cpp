#include "base/os/unix/SignalHandler.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/io/FdSelectManager.h"
#include "testsupport/ForkedChild.h"

// The dispatcher is process-wide and keeps the self-pipe of the first loop that used it, so
// every test runs in a child of its own.

namespace {

using testsupport::runInChild;

// Records the signals it is told, under its name.
struct Recorder : os::SignalHandler::Callback {
  Recorder(const char* name, std::vector<std::string>* log) : name(name), log(log) {}
  void signalReceived(int signal) override {
    log->push_back(std::string(name) + ":" + os::signalName(signal));
    if (then)
      then();
  }
  const char* name;
  std::vector<std::string>* log;
  std::function<void()> then;
};

sighandler_t actionOf(int signal) {
  struct sigaction sa;
  sigaction(signal, nullptr, &sa);
  return sa.sa_handler;
}

// Runs body in a child with an event manager and exits with 0 when it returns true.
void expectInChild(const std::function<bool(io::FdSelectManager&)>& body) {
  auto end = runInChild([&] {
    io::FdSelectManager manager(true);
    return body(manager) ? 0 : 1;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

TEST(SignalHandler, SignalsBeforeTheLoopWakesAreDispatchedInArrivalOrder) {
  expectInChild([](io::FdSelectManager& manager) {
    std::vector<std::string> log;
    Recorder r("r", &log);
    os::SignalHandler* dispatcher = os::SignalHandler::instance();
    dispatcher->setCallback(SIGINT, &r, true);
    dispatcher->setCallback(SIGTERM, &r, true);
    raise(SIGTERM);
    raise(SIGINT);
    raise(SIGTERM);
    manager.processEvents(0);
    return log == std::vector<std::string>{"r:SIGTERM", "r:SIGINT", "r:SIGTERM"};
  });
}

TEST(SignalHandler, NewestRegistrationIsCalledFirst) {
  expectInChild([](io::FdSelectManager& manager) {
    std::vector<std::string> log;
    Recorder a("a", &log), b("b", &log), other("other", &log);
    os::SignalHandler* dispatcher = os::SignalHandler::instance();
    dispatcher->setCallback(SIGCHLD, &a, true);
    dispatcher->setCallback(SIGUSR1, &other, true);
    dispatcher->setCallback(SIGCHLD, &b, true);
    dispatcher->setCallback(SIGCHLD, &a, true);  // twice: called twice
    raise(SIGCHLD);
    manager.processEvents(0);
    return log == std::vector<std::string>{"a:SIGCHLD", "b:SIGCHLD", "a:SIGCHLD"};
  });
}

TEST(SignalHandler, CallbackRemovedDuringDispatchIsNotCalled) {
  expectInChild([](io::FdSelectManager& manager) {
    std::vector<std::string> log;
    Recorder older("older", &log), newer("newer", &log), added("added", &log);
    os::SignalHandler* dispatcher = os::SignalHandler::instance();
    dispatcher->setCallback(SIGCHLD, &older, true);
    dispatcher->setCallback(SIGCHLD, &newer, true);
    newer.then = [&] {
      dispatcher->setCallback(SIGCHLD, &older, false);
      dispatcher->setCallback(SIGCHLD, &added, true);  // not offered the byte under dispatch
      newer.then = nullptr;
    };
    raise(SIGCHLD);
    manager.processEvents(0);
    raise(SIGCHLD);
    manager.processEvents(0);
    return log == std::vector<std::string>{"newer:SIGCHLD", "added:SIGCHLD", "newer:SIGCHLD"} &&
           actionOf(SIGCHLD) != SIG_DFL;
  });
}

// Removing the last callback gives the default action back, whatever was in force before.
TEST(SignalHandler, RemovingTheLastCallbackRestoresTheDefaultAction) {
  auto end = runInChild([] {
    io::FdSelectManager manager(true);
    std::vector<std::string> log;
    Recorder r("r", &log);
    os::SignalHandler* dispatcher = os::SignalHandler::instance();
    signal(SIGUSR2, SIG_IGN);
    dispatcher->setCallback(SIGUSR2, &r, false);  // never added: still the default
    if (actionOf(SIGUSR2) != SIG_DFL)
      return 1;
    signal(SIGTERM, SIG_IGN);
    dispatcher->setCallback(SIGTERM, &r, true);
    dispatcher->setCallback(SIGTERM, &r, false);
    raise(SIGTERM);
    return 2;
  });
  EXPECT_FALSE(end.exited) << end.code;
  EXPECT_EQ(end.signal, SIGTERM);
}

TEST(SignalHandler, SignalNames) {
  struct Case {
    int signal;
    const char* name;
  };
  for (Case c : {Case{1, "SIGHUP"}, Case{2, "SIGINT"}, Case{15, "SIGTERM"}, Case{16, "SIGSTKFLT"},
                 Case{17, "SIGCHLD"}, Case{31, "SIGSYS"}}) {
    EXPECT_STREQ(os::signalName(c.signal), c.name);
  }
  for (int outside : {0, 32, -1})
    EXPECT_EQ(os::signalName(outside), nullptr);
}

// What a launch does around fork: the child starts with the registered signals at their default
// actions and with the mask that the parent had before the launch.
TEST(SignalHandler, BlockerAroundFork) {
  expectInChild([](io::FdSelectManager&) {
    std::vector<std::string> log;
    Recorder r("r", &log);
    os::SignalHandler* dispatcher = os::SignalHandler::instance();
    for (int signal : {SIGINT, SIGTERM, SIGCHLD})
      dispatcher->setCallback(signal, &r, true);
    sigset_t before;
    sigemptyset(&before);
    sigaddset(&before, SIGUSR1);
    sigprocmask(SIG_SETMASK, &before, nullptr);

    os::SignalBlocker blocker;
    blocker.block(*dispatcher);
    sigset_t during;
    sigprocmask(SIG_SETMASK, nullptr, &during);
    bool blocked = sigismember(&during, SIGINT) && sigismember(&during, SIGTERM) &&
                   sigismember(&during, SIGCHLD) && sigismember(&during, SIGUSR1);
    pid_t pid = fork();
    if (pid == 0) {
      blocker.resetHandlers();
      blocker.restore();
      sigset_t mask;
      sigprocmask(SIG_SETMASK, nullptr, &mask);
      bool ok = actionOf(SIGINT) == SIG_DFL && actionOf(SIGTERM) == SIG_DFL &&
                actionOf(SIGCHLD) == SIG_DFL && sigismember(&mask, SIGUSR1) &&
                !sigismember(&mask, SIGINT) && !sigismember(&mask, SIGTERM);
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    blocker.restore();
    blocker.restore();  // only the first restores
    sigset_t after;
    sigprocmask(SIG_SETMASK, nullptr, &after);
    return blocked && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           actionOf(SIGINT) != SIG_DFL && !sigismember(&after, SIGINT) &&
           sigismember(&after, SIGUSR1);
  });
}

// After the dispatcher is gone at exit, a late signal must not write into a descriptor that
// reuses the number of its closed pipe.
void lateSignalCheck() {
  int fds[2];
  if (pipe2(fds, O_NONBLOCK) != 0)
    _exit(2);
  raise(SIGUSR1);
  char c;
  bool wroteIntoReusedPipe = read(fds[0], &c, 1) == 1;
  _exit(wroteIntoReusedPipe ? 1 : 0);
}

TEST(SignalHandler, LateSignalAfterDestructionWritesNothing) {
  auto end = runInChild([] {
    atexit(lateSignalCheck);  // runs after the dispatcher, which is built later, is destroyed
    auto* manager = new io::FdSelectManager(true);
    std::vector<std::string> log;
    static Recorder r("r", &log);
    os::SignalHandler::instance()->setCallback(SIGUSR1, &r, true);
    delete manager;
    exit(0);
    return 4;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

TEST(SignalHandlerDeathTest, SecondDispatcherIsFatal) {
  EXPECT_DEATH(
      {
        os::SignalHandler::instance();
        os::SignalHandler second;
      },
      "Assertion '!inst' failed at base/os/unix/SignalHandler");
}

} // namespace
