#include "apps/unix/qivserver-x11-serviced/ServerLauncher.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/os/unix/SignalHandler.h"
#include "base/os/AppLoop.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/LogCapture.h"
#include "testsupport/TempDir.h"
#include "testsupport/WaitFor.h"

namespace {

int64_t fakeNow = 0;
int64_t fakeClock() {
  return fakeNow;
}

// Runs body in a child of its own (the signal dispatcher and the loop are process-wide) with
// the daemon's log recorded; expects it to return 0.
void inChild(const std::function<int(serviced::ServerLauncher&, os::AppLoop&)>& body) {
  testsupport::ChildEnd end = testsupport::runInChild([&] {
    os::AppLoop loop;
    testsupport::LogRouting routing("tqivserver-x11-serviced:testlog:100");
    fakeNow = 1000;
    serviced::ServerLauncher launcher(fakeClock);
    return body(launcher, loop);
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

std::vector<std::string> log() {
  return testsupport::testLog().linesOf("tqivserver-x11-serviced");
}

// Twenty quick restarts an hour, then an hour's wait; the first event more than an hour after
// the window began opens a new window.
TEST(ServerLauncher, RestartsBackOffWithinTheHour) {
  inChild([](serviced::ServerLauncher& launcher, os::AppLoop&) {
    struct Step {
      int64_t advance;
      int interval;
      int count;
    } steps[] = {
        {0, 5000, 1}, {10, 5000, 2},
    };
    for (const Step& s : steps) {
      fakeNow += s.advance;
      launcher.processExited(nullptr, 3);
      if (launcher.restartTimer.interval != s.interval || launcher.restartCount != s.count)
        return 1;
    }
    for (int i = 3; i <= 20; ++i) {
      launcher.processExited(nullptr, 0);
      if (launcher.restartTimer.interval != 5000)
        return 2;
    }
    launcher.processExited(nullptr, -11);
    if (launcher.restartTimer.interval != 3600000 || launcher.restartCount != 21)
      return 3;
    // Exactly an hour after the window began still belongs to it.
    fakeNow = 1000 + serviced::ServerLauncher::windowTicks;
    launcher.processExited(nullptr, 0);
    if (launcher.restartTimer.interval != 3600000)
      return 4;
    fakeNow += 1;
    launcher.processExited(nullptr, 0);
    if (launcher.restartTimer.interval != 5000 || launcher.restartCount != 0 ||
        launcher.windowStart != fakeNow)
      return 5;
    std::vector<std::string> lines = log();
    if (lines.size() != 23 || lines[0] != "10|Server exited with status 3, restarting in 5s" ||
        lines[20] != "10|Server exited with status -11, restarting in 3600s") {
      for (const std::string& line : lines)
        fprintf(stderr, "%s\n", line.c_str());
      return 6;
    }
    return 0;
  });
}

// Beside the test program there is no server core: the launch fails and counts as a restart.
TEST(ServerLauncher, AFailedLaunchIsRetriedLikeAnExit) {
  inChild([](serviced::ServerLauncher& launcher, os::AppLoop&) {
    if (launcher.timerExpired(&launcher.restartTimer))
      return 1;
    std::vector<std::string> lines = log();
    if (lines.size() != 1 || lines[0].rfind("10|Error launching server: ", 0) != 0 ||
        lines[0].find("/tqivserver-x11-core): No such file or directory") == std::string::npos ||
        lines[0].find(", restarting in 5s") == std::string::npos)
      return 2;
    if (launcher.monitor || launcher.restartCount != 1 || launcher.restartTimer.interval != 5000)
      return 3;
    return 0;
  });
}

// A user who may rename the folder that holds the core exchanges it, over and over, with a folder
// of their own that holds their own program of the same name, while the core is launched again
// and again: the user's program never runs.
TEST(ServerLauncher, AFolderSwappedDuringTheLaunchesNeverRunsAnotherProgram) {
  constexpr uid_t user = 65534;
  const std::string core = "tqivserver-x11-core";
  testsupport::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string home = dir / "u", bin = home + "/bin", mine = home + "/mine";
  for (const std::string& folder : {home, bin, mine})
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(chown(home.c_str(), user, user), 0);
  ASSERT_EQ(chown(mine.c_str(), user, user), 0);
  for (const std::string& folder : {bin, mine})
    std::filesystem::copy_file(QIV_STUBCORE_PATH, folder + "/" + core);
  ASSERT_EQ(chown((mine + "/" + core).c_str(), user, user), 0);
  std::string coreLog = dir / "core.log";

  pid_t swapper = testsupport::startChild([&] {
    if (setresgid(user, user, user) != 0 || setresuid(user, user, user) != 0)
      return 126;
    for (;;) {
      if (renameat2(AT_FDCWD, bin.c_str(), AT_FDCWD, mine.c_str(), RENAME_EXCHANGE) != 0)
        return 1;
    }
  });
  ASSERT_GT(swapper, 0);
  inChild([&](serviced::ServerLauncher& launcher, os::AppLoop&) {
    setenv("QIV_STUBCORE_LOG", coreLog.c_str(), 1);
    setenv("QIV_STUBCORE_MODE", "exit:0", 1);
    launcher.corePath = (bin + "/" + core).c_str();
    int launches = 0;
    testsupport::waitFor([&] {
      launcher.timerExpired(&launcher.restartTimer);
      if (launcher.monitor && launcher.monitor->child.pid != -1)
        launcher.monitor->wait(nullptr, -1);
      return ++launches == 300;
    });
    // The folder above the core's is the user's: launches are refused.
    std::vector<std::string> lines = log();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
             return line.find("Error launching server: ") != std::string::npos;
           })
               ? 0
               : 1;
  });
  kill(swapper, SIGKILL);
  testsupport::ChildEnd swapped = testsupport::waitChild(swapper);
  EXPECT_EQ(swapped.signal, SIGKILL) << "the swapper ended with " << swapped.code;

  std::string noted = testsupport::readFile(coreLog);
  auto count = [&](const std::string& text) {
    int n = 0;
    for (size_t at = noted.find(text); at != std::string::npos; at = noted.find(text, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count(" file 65534\n"), 0)
      << "the user's program ran as root, the core " << count(" file 0\n") << " times";
}

// The stop ends a chain of helpers, each in a session of its own and deaf to SIGTERM, both with
// the whole tree reached in each round and, as on a kernel without pidfds, one level per round:
// once it reports a clean stop, no helper is left.
TEST(ServerLauncher, TheStopEndsAChainWithOrWithoutHandlesOnTheTree) {
  testsupport::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string core = dir / "core";
  std::filesystem::copy_file(QIV_STUBCORE_PATH, core);
  for (bool handles : {true, false}) {
    std::string coreLog = dir / (handles ? "handles.log" : "rounds.log");
    inChild([&](serviced::ServerLauncher& launcher, os::AppLoop&) {
      setenv("QIV_STUBCORE_LOG", coreLog.c_str(), 1);
      setenv("QIV_STUBCORE_MODE", "chain:30+run", 1);
      launcher.corePath = core.c_str();
      launcher.treeHandles = handles;
      launcher.timerExpired(&launcher.restartTimer);
      if (!testsupport::waitFor([&] {
            return testsupport::readFile(coreLog).find(" ready\n") != std::string::npos;
          }))
        return 1;
      if (!launcher.stop())
        return 2;
      std::istringstream noted(testsupport::readFile(coreLog));
      int helpers = 0;
      for (std::string line; std::getline(noted, line);) {
        if (line.find(" helper") == std::string::npos)
          continue;
        ++helpers;
        if (kill(std::stoi(line), 0) == 0)
          return 3;
      }
      return helpers == 30 ? 0 : 4;
    });
  }
}

TEST(ServerLauncher, SignalsAreLoggedAndOnlyIntAndTermQuit) {
  inChild([](serviced::ServerLauncher& launcher, os::AppLoop& loop) {
    for (int signal : {SIGHUP, SIGTERM})
      os::SignalHandler::instance()->setCallback(signal, &launcher, true);
    os::AppLoop::exitCode = 7;
    raise(SIGHUP);
    raise(SIGTERM);
    if (loop.run() != 0)
      return 2;
    std::vector<std::string> lines = log();
    if (lines.size() != 2 || lines[0] != "30|Got signal SIGHUP" || lines[1] != "30|Got signal SIGTERM")
      return 3;
    return 0;
  });
}

} // namespace
