#include "base/os/unix/ProcessMonitor.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/io/FdSelectManager.h"
#include "base/os/unix/LaunchProcess.h"
#include "base/plat/Exception.h"
#include "testsupport/EventLoop.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/LogCapture.h"

// The signal dispatcher keeps the self-pipe of the first loop that used it, so every test that
// watches SIGCHLD runs in a child of its own.

namespace {

using os::LaunchProcess;

// Runs body in a child with an event manager and the monitor's log at level 100 recorded;
// expects it to return 0.
void inChild(const std::function<int(io::FdSelectManager&)>& body) {
  testsupport::ChildEnd end = testsupport::runInChild([&] {
    io::FdSelectManager manager(true);
    testsupport::LogRouting routing("ProcessMonitor:testlog:100");
    return body(manager);
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

pid_t startShell(const char* script) {
  LaunchProcess::Config cfg;
  cfg.args = {"/bin/sh", "-c", script};
  LaunchProcess launcher(cfg);
  launcher.launch();
  return std::exchange(launcher.child.pid, -1);
}

struct Exits : os::ProcessMonitor::Callback {
  void processExited(os::ProcessMonitor*, int status) override { statuses.push_back(status); }
  std::vector<int> statuses;
};

bool gone(pid_t pid) {
  return kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(ProcessMonitor, ReportsTheEncodedEndOnceAndLogsAbnormalEnds) {
  struct Case {
    const char* script;
    int status;
    const char* logged;  // after "100|child <pid> (/bin/sh) exited with "
  };
  const Case cases[] = {{"exit 0", 0, nullptr},
                        {"exit 3", 3, "status 3"},
                        {"kill -KILL $$", -9, "signal SIGKILL"}};
  for (const Case& c : cases) {
    inChild([&](io::FdSelectManager& manager) {
      LaunchProcess::Config cfg;
      cfg.args = {"/bin/sh", "-c", c.script};
      LaunchProcess launcher(cfg);
      launcher.launch();
      int pid = launcher.child.pid;
      Exits exits;
      std::unique_ptr<os::ProcessMonitor> monitor = launcher.createMonitor(&exits);
      if (launcher.child.pid != -1 || launcher.cfg.dl != 2)
        return 10;
      if (!testsupport::runLoopUntil(
              manager, [&] { return !exits.statuses.empty(); }, 60000))
        return 11;
      testsupport::runLoopIdle(manager);
      if (exits.statuses != std::vector<int>{c.status} || monitor->child.pid != -1)
        return 12;
      std::vector<std::string> lines = testsupport::testLog().linesOf("ProcessMonitor");
      std::vector<std::string> expected;
      if (c.logged)
        expected.push_back("100|child " + std::to_string(pid) + " (/bin/sh) exited with " +
                           c.logged);
      return lines == expected ? 0 : 13;
    });
  }
}

TEST(ProcessMonitor, AChildThatEndedBeforeTheMonitorIsNoticedOnTheNextPass) {
  inChild([](io::FdSelectManager& manager) {
    pid_t pid = startShell("exit 4");
    // Ended, but not reaped: a zombie.
    siginfo_t info = {};
    if (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0)
      return 10;
    Exits exits;
    os::ProcessMonitor monitor(pid, &exits, "early");
    manager.processEvents(0);
    return exits.statuses == std::vector<int>{4} ? 0 : 11;
  });
}

// The callback hears of the end first while the child is still unreaped (its pid, and a group it
// leads, not yet free for reuse), then of the status once it has been reaped.
TEST(ProcessMonitor, TellsOfTheEndBeforeReapingTheChild) {
  inChild([](io::FdSelectManager& manager) {
    struct Order : Exits {
      void processEnded(os::ProcessMonitor* monitor) override {
        siginfo_t info = {};
        bool unreaped = waitid(P_PID, monitor->child.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                        info.si_pid == monitor->child.pid;
        events.push_back(unreaped && statuses.empty() ? "ended, unreaped" : "ended, wrong");
      }
      std::vector<std::string> events;
    } order;
    pid_t pid = startShell("exec sleep 60");
    os::ProcessMonitor monitor(pid, &order, "ordered");
    manager.processEvents(0);
    if (monitor.child.ended() || !order.events.empty())
      return 10;
    kill(pid, SIGTERM);
    if (!testsupport::runLoopUntil(manager, [&] { return !order.statuses.empty(); }, 60000))
      return 11;
    return order.events == std::vector<std::string>{"ended, unreaped"} &&
                   order.statuses == std::vector<int>{-SIGTERM} && monitor.child.pid == -1
               ? 0
               : 12;
  });
}

TEST(ProcessMonitor, KillStopsTheChildAndDoesNothingOnceItWasReaped) {
  inChild([](io::FdSelectManager& manager) {
    LaunchProcess::Config cfg;
    cfg.args = {"/bin/sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"};
    LaunchProcess launcher(cfg);
    int one = 1;
    int out = launcher.makePipe(0, &one);
    launcher.launch();
    char ready[6] = "";
    if (read(out, ready, 6) != 6)
      return 9;
    Exits exits;
    std::unique_ptr<os::ProcessMonitor> monitor = launcher.createMonitor(&exits);
    // The daemon's stop sequence: SIGTERM, up to a time-out, then SIGKILL.
    monitor->kill(SIGTERM);
    int raw = -1;
    bool early = monitor->wait(&raw, 300) || raw != -1;
    monitor->kill(SIGKILL);
    if (early)
      return 10;
    if (!monitor->wait(&raw, 10000) || !WIFSIGNALED(raw) || WTERMSIG(raw) != SIGKILL)
      return 11;
    monitor->kill(SIGKILL);  // nothing held: nothing to do
    testsupport::runLoopIdle(manager);
    // wait reaps without telling the callback.
    return exits.statuses.empty() ? 0 : 12;
  });
}

TEST(ProcessMonitor, AFailedKillIsLoggedAndDetaches) {
  inChild([](io::FdSelectManager& manager) {
    Exits exits;
    os::ProcessMonitor monitor(startShell("exit 0"), &exits, "child");
    int pid = monitor.child.pid;
    monitor.kill(99);  // no such signal
    std::vector<std::string> expected = {"0|kill(" + std::to_string(pid) +
                                         ",99): Invalid argument (22)"};
    if (testsupport::testLog().linesOf("ProcessMonitor") != expected)
      return 10;
    if (monitor.child.pid != -1 || monitor.callback)
      return 11;
    // The reaper has the child now.
    return testsupport::runLoopUntil(
               manager, [&] { return gone(pid); }, 60000) &&
                   exits.statuses.empty()
               ? 0
               : 12;
  });
}

TEST(ProcessMonitor, DetachHandsTheChildToTheReaper) {
  inChild([](io::FdSelectManager& manager) {
    Exits exits;
    pid_t pid;
    {
      os::ProcessMonitor monitor(startShell("sleep 0.2; exit 5"), &exits, "detached");
      pid = monitor.child.pid;
      monitor.detach();
    }  // does not block
    if (!testsupport::runLoopUntil(
            manager, [&] { return gone(pid); }, 60000))
      return 10;
    std::vector<std::string> expected = {"100|child " + std::to_string(pid) +
                                         " (<detached>) exited with status 5"};
    if (testsupport::testLog().linesOf("ProcessMonitor") != expected || !exits.statuses.empty())
      return 11;
    return 0;
  });
}

TEST(PidCleanup, TimedWaitsPollUntilTheChildEndsOrTheTimeRunsOut) {
  inChild([](io::FdSelectManager&) {
    os::PidCleanup cleanup;
    cleanup.pid = startShell("read x");  // standard input is /dev/null: ends at once
    int raw = -1;
    if (!cleanup.wait(&raw, 10000) || !WIFEXITED(raw) || cleanup.pid != -1)
      return 10;
    // Nothing held: false at once, even with a long time-out.
    if (cleanup.wait(&raw, 600000) || cleanup.wait(&raw, 0) || cleanup.wait(&raw, -1))
      return 11;

    cleanup.pid = startShell("exec sleep 100");
    cleanup.name = "sleeper";
    raw = -1;
    if (cleanup.wait(&raw, 0) || cleanup.wait(&raw, 5) || cleanup.wait(&raw, 120) || raw != -1)
      return 12;
    os::killProcess(cleanup.pid, SIGKILL);
    return cleanup.wait(&raw, -1) && WIFSIGNALED(raw) ? 0 : 13;
  });
}

// A child's end cuts the timed wait's sleep short: with a time-out of ten minutes (polls a second
// apart) a child that ends after a tenth of a second is reaped long before the time runs out.
TEST(PidCleanup, ATimedWaitReturnsAsSoonAsTheChildEnds) {
  inChild([](io::FdSelectManager&) {
    os::PidCleanup cleanup;
    cleanup.pid = startShell("sleep 0.1");
    auto begin = std::chrono::steady_clock::now();
    int raw = -1;
    if (!cleanup.wait(&raw, 600000) || !WIFEXITED(raw))
      return 10;
    auto took = std::chrono::steady_clock::now() - begin;
    fprintf(stderr, "the wait took %lld ms\n",
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    return took < std::chrono::minutes(5) ? 0 : 11;
  });
}

TEST(PidCleanup, ReapFailuresDropThePid) {
  os::PidCleanup cleanup;
  cleanup.pid = 1;  // not our child
  try {
    cleanup.reap(nullptr, true);
    FAIL() << "no exception";
  } catch (plat::SystemException& e) {
    EXPECT_EQ(e.errorCode, ECHILD);
    EXPECT_EQ(std::string(e.message).rfind("waitpid: ", 0), 0u);
  }
  EXPECT_EQ(cleanup.pid, -1);
}

TEST(killProcess, FailureNamesThePidAndSignal) {
  struct Case {
    int signal;
    const char* text;
  };
  for (const Case& c : {Case{SIGTERM, "kill(999999999,SIGTERM): No such process (3)"},
                        Case{40, "kill(999999999,40): No such process (3)"}}) {
    try {
      os::killProcess(999999999, c.signal);
      ADD_FAILURE() << "no exception";
    } catch (plat::SystemException& e) {
      EXPECT_STREQ(e.message, c.text);
    }
  }
}

TEST(exitStatus, EncodesExitCodesSignalsAndStops) {
  struct Case {
    int raw;
    int status;
  };
  const Case cases[] = {{0, 0}, {3 << 8, 3}, {255 << 8, 255}, {SIGKILL, -9}, {SIGSEGV | 0x80, -11},
                        {(SIGSTOP << 8) | 0x7f, -1}};
  for (const Case& c : cases)
    EXPECT_EQ(os::exitStatus(c.raw), c.status) << c.raw;
}

TEST(detachPid, APidDetachedWithoutAnEventManagerIsReapedOnceALoopUsesTheReaper) {
  testsupport::ChildEnd end = testsupport::runInChild([] {
    pid_t early = startShell("exit 0");
    siginfo_t info = {};
    if (waitid(P_PID, early, &info, WEXITED | WNOWAIT) != 0)
      return 10;
    pid_t running = startShell("sleep 0.3");
    os::detachPid(early);  // ended: reaped at once
    os::detachPid(running);
    if (!gone(early) || gone(running))
      return 11;
    // Ends while nobody listens for SIGCHLD: reaped when a loop thread first uses the reaper.
    if (waitid(P_PID, running, &info, WEXITED | WNOWAIT) != 0)
      return 12;
    io::FdSelectManager manager(true);
    pid_t later = startShell("exit 0");
    os::detachPid(later);
    if (!gone(running))
      return 13;
    return testsupport::runLoopUntil(
               manager, [&] { return gone(later); }, 60000)
               ? 0
               : 14;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

} // namespace
