#include "base/os/unix/Subreaper.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "base/io/FdSelectManager.h"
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
    pid_t owned = fork();
    if (owned == 0)
      _exit(7);
    os::Subreaper reaper([&](int pid) { return pid == owned; });
    int fds[2];
    if (pipe(fds) != 0)
      return 10;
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
    std::vector<int> children = os::childPids();
    if (std::find(children.begin(), children.end(), grandchild) == children.end())
      return 13;
    if (reaper.reap() != std::vector<int>{grandchild} ||
        !os::groupHasRunningMember(grandchild, -1) || os::groupHasRunningMember(grandchild, grandchild))
      return 14;
    kill(grandchild, SIGKILL);
    std::string proc = "/proc/" + std::to_string(grandchild);
    if (!testsupport::runLoopUntil(manager, [&] { return access(proc.c_str(), F_OK) != 0; }))
      return 15;
    int status = 0;
    if (waitpid(owned, &status, 0) != owned || !WIFEXITED(status) || WEXITSTATUS(status) != 7)
      return 16;
    return os::childPids().empty() ? 0 : 17;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

} // namespace
