#include "base/os/unix/ProcessTree.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testsupport/ForkedChild.h"

namespace {

// Waits until killed; with mainThreadEnds, in another thread, ending the main one, so that /proc
// shows the process as a zombie while it runs on.
[[noreturn]] void waitUntilKilled(bool mainThreadEnds) {
  pthread_t other;
  auto wait = [](void*) -> void* {
    for (;;)
      pause();
  };
  // The exit call ends this thread alone and unwinds nothing.
  if (mainThreadEnds && pthread_create(&other, nullptr, wait, nullptr) == 0)
    syscall(SYS_exit, 0);
  for (;;)
    pause();
}

// A chain of depth processes below a new child of the caller, each the child of the one before,
// all waiting until killed, each once it has forked the next; returns the child, the chain's top,
// and fills chain top down.
pid_t startChain(int depth, std::vector<pid_t>& chain, bool mainThreadEnds = false) {
  int fds[2];
  if (pipe(fds) != 0)
    return -1;
  pid_t top = fork();
  if (top == 0) {
    close(fds[0]);
    for (int level = 1; level < depth; ++level) {
      pid_t self = getpid();
      (void)!write(fds[1], &self, sizeof(self));
      if (fork() != 0) {
        close(fds[1]);
        waitUntilKilled(mainThreadEnds);
      }
    }
    pid_t self = getpid();
    (void)!write(fds[1], &self, sizeof(self));
    close(fds[1]);
    waitUntilKilled(mainThreadEnds);
  }
  close(fds[1]);
  for (pid_t pid; read(fds[0], &pid, sizeof(pid)) == sizeof(pid);)
    chain.push_back(pid);
  close(fds[0]);
  return top;
}

bool showsAsZombie(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close != std::string::npos && text.compare(close, 3, ") Z") == 0;
}

bool running(pid_t pid) {
  os::ProcStat stat;
  return os::readProcStat(pid, &stat) && !stat.ended;
}

// One call reaches every level of a deep chain below a child, parents first, and a signal through
// each handle ends them all: as a child subreaper, as the daemon is, the caller adopts the levels
// below a parent that its SIGKILL has ended, and reaches them all the same. Also when every level
// has ended its main thread and runs on in another, which /proc shows as a zombie.
TEST(reachDescendants, ReachesAWholeChainInOneCall) {
  if (!os::processHandlesAvailable())
    GTEST_SKIP() << "no pidfds on this kernel";
  for (bool mainThreadEnds : {false, true}) {
    SCOPED_TRACE(mainThreadEnds ? "main threads ended" : "plain");
    testsupport::ChildEnd end = testsupport::runInChild([mainThreadEnds] {
      if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        return 9;
      std::vector<pid_t> chain;
      pid_t top = startChain(200, chain, mainThreadEnds);
      if (top <= 0 || chain.size() != 200 || chain[0] != top)
        return 10;
      // The levels are set up once each shows its main thread's end.
      for (int tries = 0; mainThreadEnds && tries < 6000; ++tries) {
        if (std::all_of(chain.begin(), chain.end(), showsAsZombie))
          break;
        usleep(10000);
      }
      std::vector<int> reached;
      os::reachDescendants(os::listProcesses(), {top}, [&](int pid, int handle) {
        reached.push_back(pid);
        os::signalByHandle(handle, SIGKILL);
      });
      kill(top, SIGKILL);
      if (reached != std::vector<int>(chain.begin() + 1, chain.end())) {
        for (pid_t pid : chain)
          kill(pid, SIGKILL);
        return 11;
      }
      for (int tries = 0; tries < 6000; ++tries) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (std::none_of(chain.begin(), chain.end(), running))
          return 0;
        usleep(10000);
      }
      return 12;
    });
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.code, 0);
  }
}

// A listing is no snapshot, and whatever it says, a process whose parent, read again, is not of
// the tree is left alone: here the listing claims that another child's child belongs below the
// child it is given.
TEST(reachDescendants, NeverReachesAProcessOutsideTheTree) {
  if (!os::processHandlesAvailable())
    GTEST_SKIP() << "no pidfds on this kernel";
  testsupport::ChildEnd end = testsupport::runInChild([] {
    std::vector<pid_t> inside, outside;
    pid_t tree = startChain(2, inside);
    pid_t other = startChain(2, outside);
    if (tree <= 0 || other <= 0 || inside.size() != 2 || outside.size() != 2)
      return 10;
    std::vector<os::ProcStat> listing = os::listProcesses();
    for (os::ProcStat& process : listing) {
      if (process.pid == outside[1])
        process.ppid = tree;
    }
    std::vector<int> reached;
    os::reachDescendants(listing, {tree}, [&](int pid, int) { reached.push_back(pid); });
    bool alone = reached == std::vector<int>{inside[1]};
    for (pid_t pid : {inside[1], outside[1], tree, other})
      kill(pid, SIGKILL);
    waitpid(tree, nullptr, 0);
    waitpid(other, nullptr, 0);
    return alone ? 0 : 11;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

} // namespace
