// The daemon end to end: a copy of it beside a stand-in server core in a folder of its own.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/TempDir.h"

namespace {

using namespace std::chrono_literals;

// Polls cond every 20 ms for up to limit.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A process that has ended is gone even while it waits, a zombie, for its parent.
bool alive(pid_t pid) {
  waitpid(pid, nullptr, WNOHANG);  // reaps it when it became ours
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

class Daemon : public ::testing::Test {
protected:
  void SetUp() override {
    // Detached daemons become our children, so that the tests can reap them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    copy(QIV_DAEMON_PATH, daemon);
    copy(QIV_STUBCORE_PATH, dir / "tqivserver-x11-core");
  }
  void TearDown() override {
    for (pid_t pid : started) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    // Stub cores left behind end by themselves within a minute; none should be left.
    for (const std::string& line : lines(coreLog)) {
      pid_t core = std::stoi(line);
      EXPECT_FALSE(alive(core) && kill(core, SIGKILL) == 0) << "core " << core << " left running";
    }
  }

  static void copy(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    chmod(to.c_str(), 0755);
  }

  // Starts the daemon copy with args; its standard error goes to the file errors.
  pid_t start(std::vector<std::string> args, const std::string& mode = "run", int uid = 0) {
    args.insert(args.begin(), daemon);
    pid_t pid = fork();
    if (pid == 0) {
      int err = open(errors.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0644);
      dup2(err, 2);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      setenv("QIV_STUBCORE_MODE", mode.c_str(), 1);
      setenv("QIV_STUBCORE_LOG", coreLog.c_str(), 1);
      if (uid && (setenv("HOME", home.c_str(), 1) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
        _exit(126);
      std::vector<char*> argv;
      for (std::string& a : args)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    started.push_back(pid);
    return pid;
  }

  // The exit code, or minus the signal; -1000 when it did not end in time.
  int waitExit(pid_t pid, std::chrono::milliseconds limit = 20s) {
    int status = 0;
    bool ended = waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended)
      return -1000;
    started.erase(std::remove(started.begin(), started.end(), pid), started.end());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

  std::string errorText() {
    std::ifstream in(errors);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::vector<std::string> coreStarts() {
    std::vector<std::string> found;
    for (const std::string& line : lines(coreLog)) {
      if (line.find(" term") == std::string::npos && line.find(" fds") == std::string::npos)
        found.push_back(line);
    }
    return found;
  }

  testsupport::TempDir dir;
  std::string daemon = dir / "qivserver-x11-serviced";
  std::string pidFile = dir / "run/daemon.pid";
  std::string coreLog = dir / "core.log";
  std::string errors = dir / "errors";
  std::string home = dir / "home";
  std::vector<pid_t> started;
  const std::string fgArgs = "fg=1";
  const std::string logArgs = "Log=*:stderr:100";
};

TEST_F(Daemon, HelpPrintsTheUsageAndEndsWithOne) {
  pid_t pid = start({"-help"});
  EXPECT_EQ(waitExit(pid), 1);
  // The usage goes to standard output, which is /dev/null here; nothing is an error.
  EXPECT_EQ(errorText(), "");
  EXPECT_TRUE(coreStarts().empty());
}

TEST_F(Daemon, InTheForegroundItRunsTheCoreAndStopsItOnSigterm) {
  mkdir((dir / "run").c_str(), 0755);
  pid_t pid = start({"fg=1", "PidFile=" + pidFile, logArgs});
  ASSERT_TRUE(waitFor([&] { return coreStarts().size() == 1; })) << errorText();
  std::string start = coreStarts()[0];
  EXPECT_EQ(start.substr(start.find(' ')), " -service");
  EXPECT_EQ(lines(pidFile), std::vector<std::string>{std::to_string(pid)});
  // The core inherits the three standard descriptors and nothing else of the daemon.
  pid_t core = std::stoi(start);
  EXPECT_EQ(lines(coreLog)[1], std::to_string(core) + " fds 0 1 2");
  kill(pid, SIGTERM);
  EXPECT_EQ(waitExit(pid), 0);
  EXPECT_FALSE(alive(core));
  EXPECT_EQ(lines(coreLog).back(), std::to_string(core) + " term");
  EXPECT_FALSE(std::filesystem::exists(pidFile));
  EXPECT_NE(errorText().find("Got signal SIGTERM"), std::string::npos) << errorText();
}

TEST_F(Daemon, ACoreThatIgnoresSigtermIsKilled) {
  mkdir((dir / "run").c_str(), 0755);
  pid_t pid = start({"fg=1", "PidFile=" + pidFile, logArgs}, "ignoreterm");
  ASSERT_TRUE(waitFor([&] { return coreStarts().size() == 1; })) << errorText();
  pid_t core = std::stoi(coreStarts()[0]);
  kill(pid, SIGINT);
  EXPECT_EQ(waitExit(pid), 0);
  EXPECT_TRUE(waitFor([&] { return !alive(core); }));
}

TEST_F(Daemon, ACoreThatEndsOrCannotStartIsStartedAgain) {
  mkdir((dir / "run").c_str(), 0755);
  pid_t pid = start({"fg=1", "PidFile=" + pidFile, logArgs}, "exit:3");
  ASSERT_TRUE(waitFor([&] { return coreStarts().size() == 2; }, 30s)) << errorText();
  EXPECT_NE(errorText().find("Server exited with status 3, restarting in 5s"), std::string::npos);
  // Without the core program the launch fails and is retried the same way.
  std::filesystem::remove(dir / "tqivserver-x11-core");
  ASSERT_TRUE(waitFor(
      [&] { return errorText().find("Error launching server: ") != std::string::npos; }, 30s));
  EXPECT_NE(errorText().find("does not exist or is not executable"), std::string::npos);
  kill(pid, SIGTERM);
  EXPECT_EQ(waitExit(pid), 0);
}

// Detached: the starting process ends with 0 once the daemon runs; a second daemon finds the
// pid file locked and its starting process ends with 1.
TEST_F(Daemon, DetachesAndASecondDaemonIsRefused) {
  mkdir((dir / "run").c_str(), 0755);
  pid_t first = start({"PidFile=" + pidFile, logArgs});
  EXPECT_EQ(waitExit(first), 0) << errorText();
  ASSERT_TRUE(waitFor([&] { return lines(pidFile).size() == 1; }));
  pid_t daemonPid = std::stoi(lines(pidFile)[0]);
  EXPECT_NE(daemonPid, first);
  started.push_back(daemonPid);
  ASSERT_TRUE(waitFor([&] { return coreStarts().size() == 1; })) << errorText();

  pid_t second = start({"PidFile=" + pidFile, logArgs});
  EXPECT_EQ(waitExit(second), 1);
  EXPECT_NE(errorText().find("Already running"), std::string::npos) << errorText();
  EXPECT_EQ(lines(pidFile), std::vector<std::string>{std::to_string(daemonPid)});

  kill(daemonPid, SIGTERM);
  EXPECT_EQ(waitExit(daemonPid), 0);
  EXPECT_FALSE(std::filesystem::exists(pidFile));
}

TEST_F(Daemon, RefusesToRunWithoutRoot) {
  chmod(dir.path().c_str(), 0755);
  mkdir(home.c_str(), 0755);
  ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
  chmod(errors.c_str(), 0666);
  pid_t pid = start({"fg=1", "PidFile=" + pidFile}, "run", 65534);
  EXPECT_EQ(waitExit(pid), 1);
  EXPECT_EQ(errorText(), "Program must be run as root\n");
  EXPECT_TRUE(coreStarts().empty());
}

// Settings beside the program count only when no account but root can write them. Policy
// settings there (which win over the command line) name another pid file.
TEST_F(Daemon, ConfigurationBesideTheProgramMustBeRootsAlone) {
  mkdir((dir / "run").c_str(), 0755);
  std::filesystem::create_directories(dir / "qiv/policy.d");
  std::string planted = dir / "planted.pid";
  dir.write("qiv/policy.d/tqivserver-x11-serviced", "PidFile=" + planted + "\n");
  for (bool writable : {false, true}) {
    chmod((dir / "qiv/policy.d").c_str(), writable ? 0777 : 0755);
    pid_t pid = start({"fg=1", "PidFile=" + pidFile, logArgs});
    std::string used = writable ? pidFile : planted;
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(used); })) << errorText();
    // The core runs once the daemon's signal handling is in place.
    size_t cores = writable ? 2 : 1;
    ASSERT_TRUE(waitFor([&] { return coreStarts().size() == cores; })) << errorText();
    EXPECT_EQ(std::filesystem::exists(writable ? planted : pidFile), false);
    kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(pid), 0);
  }
}

} // namespace
