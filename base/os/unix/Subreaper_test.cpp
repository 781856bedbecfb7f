#include "base/os/unix/Subreaper.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "base/io/FdSelectManager.h"
#include "base/os/unix/ProcessMonitor.h"
#include "base/plat/unix/FdHolder.h"
#include "testsupport/EventLoop.h"
#include "testsupport/ForkedChild.h"

namespace {

TEST(parseProcStat, TakesTheFieldsAfterTheLastParenthesis) {
  struct Case {
    const char* text;
    bool parsed;
    int ppid, pgid;
    bool ended;
  } cases[] = {
      {"12 (sh) S 1 12 12 0 -1", true, 1, 12, false},
      {"13 (a) b) (c) R 7 9 9 0", true, 7, 9, false},
      {"14 (x y) Z 3 4 4", true, 3, 4, true},
      {"15 (gone) X 3 4 4", true, 3, 4, true},
      // A zombie whose threads are counted: its main thread has ended while another runs, or
      // the whole process has ended.
      {"18 (t) Z 3 4 4 0 -1 4227148 52 0 0 0 0 0 0 0 20 0 2 0 73295", true, 3, 4, false},
      {"19 (t) Z 3 4 4 0 -1 4227148 52 0 0 0 0 0 0 0 20 0 1 0 73295", true, 3, 4, true},
      {"16 (cut", false, 0, 0, false},
      {"17 (cut) S 1", false, 0, 0, false},
  };
  for (const Case& c : cases) {
    int ppid = 0, pgid = 0;
    bool ended = false;
    EXPECT_EQ(os::parseProcStat(c.text, &ppid, &pgid, &ended), c.parsed) << c.text;
    if (c.parsed) {
      EXPECT_EQ(ppid, c.ppid) << c.text;
      EXPECT_EQ(pgid, c.pgid) << c.text;
      EXPECT_EQ(ended, c.ended) << c.text;
    }
  }
}

// A grandchild whose parent ends becomes the subreaper's child, safe to signal until reaped, and
// is reaped when it ends; a child that another owner waits for is left to that owner.
TEST(Subreaper, AdoptsWhatAChildOrphansAndLeavesOwnedChildrenAlone) {
  testsupport::ChildEnd end = testsupport::runInChild([] {
    io::FdSelectManager manager(true);
    int release[2], fds[2];
    if (pipe(release) != 0 || pipe(fds) != 0)
      return 10;
    // Ends when the test closes the pipe's other end.
    pid_t owned = fork();
    if (owned == 0) {
      char byte;
      close(release[1]);
      while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
      }
      _exit(7);
    }
    close(release[0]);
    os::Subreaper reaper([&](int pid) { return pid == owned; });
    const pid_t self = getpid();
    pid_t middle = fork();
    if (middle == 0) {
      const pid_t parent = getpid();
      pid_t grandchild = fork();
      if (grandchild == 0) {
        // Ends with the test's child, should the test fail before it kills this one.
        setsid();
        for (int i = 0; i < 6000 && (getppid() == parent || getppid() == self); ++i)
          usleep(10000);
        _exit(0);
      }
      (void)!write(fds[1], &grandchild, sizeof(grandchild));
      _exit(0);
    }
    // SIGCHLD, now handled, interrupts the waits.
    pid_t grandchild = -1;
    ssize_t n;
    while ((n = read(fds[0], &grandchild, sizeof(grandchild))) < 0 && errno == EINTR) {
    }
    pid_t waited;
    while ((waited = waitpid(middle, nullptr, 0)) < 0 && errno == EINTR) {
    }
    if (n != sizeof(grandchild) || waited != middle)
      return 11;
    // setsid has run once the grandchild leads its own group.
    if (!testsupport::runLoopUntil(manager, [&] { return getpgid(grandchild) == grandchild; }))
      return 12;
    std::vector<int> children;
    for (const os::ProcStat& process : os::listProcesses()) {
      if (process.ppid == self)
        children.push_back(process.pid);
    }
    if (std::find(children.begin(), children.end(), grandchild) == children.end())
      return 13;
    kill(grandchild, SIGKILL);
    std::string proc = "/proc/" + std::to_string(grandchild);
    if (!testsupport::runLoopUntil(manager, [&] { return access(proc.c_str(), F_OK) != 0; }))
      return 15;
    // The owned child's end is left to its owner, here the test.
    close(release[1]);
    if (!testsupport::runLoopUntil(manager, [&] { return os::peekEndedChild() == owned; }))
      return 16;
    testsupport::runLoopIdle(manager);
    int status = 0;
    if (waitpid(owned, &status, 0) != owned || !WIFEXITED(status) || WEXITSTATUS(status) != 7)
      return 17;
    return os::peekEndedChild() == -1 ? 0 : 18;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

// Each SIGCHLD reaps the orphans that ended by pid, as the kernel names them: /proc is an empty
// folder here. The monitored child is left to its monitor, whose end report still finds it
// unreaped, although the reaper hears SIGCHLD first.
TEST(Subreaper, ReapsOrphansByPidWithoutProcAndLeavesTheMonitoredChildToItsMonitor) {
  testsupport::ChildEnd end = testsupport::runInChild([] {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
      return 10;
    io::FdSelectManager manager(true);
    int release[2], go[2], pids[2];
    if (pipe(release) != 0)
      return 11;
    auto waitForByte = [](int fd) {
      char byte;
      while (read(fd, &byte, 1) < 0 && errno == EINTR) {
      }
    };
    pid_t core = fork();
    if (core == 0) {
      close(release[1]);
      waitForByte(release[0]);
      _exit(5);
    }
    close(release[0]);
    if (pipe(go) != 0 || pipe(pids) != 0)
      return 11;
    struct Watch : os::ProcessMonitor::Callback {
      void processEnded(os::ProcessMonitor* monitor) override {
        siginfo_t info = {};
        unreapedAtEnd = waitid(P_PID, static_cast<id_t>(monitor->child.pid), &info,
                               WEXITED | WNOHANG | WNOWAIT) == 0 &&
                        info.si_pid == monitor->child.pid;
      }
      void processExited(os::ProcessMonitor*, int status_) override { status = status_; }
      bool unreapedAtEnd = false;
      int status = -1000;
    } watch;
    os::ProcessMonitor monitor(core, &watch, "core");
    os::Subreaper reaper([&](int pid) { return pid == monitor.child.pid; });
    // Closed before the monitor waits for the core, also on a failure.
    plat::FdHolder releaseCore(release[1]);
    // Twenty orphans, ending once the test closes the pipe.
    constexpr int orphanCount = 20;
    pid_t middle = fork();
    if (middle == 0) {
      close(go[1]);
      for (int i = 0; i < orphanCount; ++i) {
        pid_t orphan = fork();
        if (orphan == 0) {
          waitForByte(go[0]);
          _exit(0);
        }
        (void)!write(pids[1], &orphan, sizeof(orphan));
      }
      _exit(0);
    }
    close(go[0]);
    close(pids[1]);
    std::vector<pid_t> orphans;
    for (pid_t orphan; orphans.size() < orphanCount;) {
      ssize_t n = read(pids[0], &orphan, sizeof(orphan));
      if (n == sizeof(orphan))
        orphans.push_back(orphan);
      else if (n == 0 || (n < 0 && errno != EINTR))
        return 12;
    }
    auto gone = [](pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; };
    close(go[1]);
    orphans.push_back(middle);
    if (!testsupport::runLoopUntil(
            manager, [&] { return std::all_of(orphans.begin(), orphans.end(), gone); }))
      return 13;
    if (gone(core) || watch.status != -1000)
      return 14;
    releaseCore.reset(-1);
    if (!testsupport::runLoopUntil(manager, [&] { return watch.status != -1000; }))
      return 15;
    if (!watch.unreapedAtEnd || watch.status != 5)
      return 16;
    return os::peekEndedChild() == -1 ? 0 : 17;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

} // namespace
