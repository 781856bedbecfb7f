#include "base/os/unix/ProcessInfo.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/os/unix/ProcessEnumerator.h"
#include "testsupport/LogCapture.h"

namespace {

// A sleeping child started with exactly the given arguments and environment entries.
class Sleeper {
public:
  Sleeper(std::vector<std::string> args, std::vector<std::string> env) {
    std::vector<char*> argv, envp;
    for (std::string& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    int ready[2];
    EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid = fork();
    if (pid == 0) {
      execve("/bin/sleep", argv.data(), envp.data());
      _exit(127);
    }
    // The exec closes the pipe: from then on /proc shows the new program.
    close(ready[1]);
    char byte;
    EXPECT_EQ(read(ready[0], &byte, 1), 0);
    close(ready[0]);
  }
  ~Sleeper() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  pid_t pid;
};

TEST(ProcessInfo, IdsOfARunningProcess) {
  os::ProcessInfo self(getpid());
  EXPECT_TRUE(self.known());
  EXPECT_EQ(self.pid, getpid());
  EXPECT_EQ(self.ppid, getppid());
  EXPECT_EQ(self.uid, static_cast<int>(getuid()));
  EXPECT_EQ(self.euid, static_cast<int>(geteuid()));
  EXPECT_EQ(self.gid, static_cast<int>(getgid()));
  EXPECT_EQ(self.egid, static_cast<int>(getegid()));
  EXPECT_EQ(self.vtNumber(), 0);  // not on a virtual console

  os::ProcessInfo none(-1);
  EXPECT_FALSE(none.known());
  os::ProcessInfo gone(0x3ffffff0);  // beyond the kernel's pid range
  EXPECT_FALSE(gone.known());
  EXPECT_EQ(gone.pid, -1);
  gone.readEnviron();
  gone.readCmdLine();
  EXPECT_TRUE(gone.env.empty());
  EXPECT_TRUE(gone.cmdLine.empty());
}

TEST(ProcessInfo, EnvironmentAndCommandLine) {
  // sleep takes every argument as a time to add up, so it keeps running.
  Sleeper child({"sleep", "30", "0.5s"}, {"A=1", "B", "=x", "A=2", "EMPTY="});
  os::ProcessInfo info(child.pid);
  ASSERT_TRUE(info.known());
  info.readEnviron();
  ASSERT_EQ(info.env.size(), 2u);
  EXPECT_STREQ(info.env.begin()->first.get(), "A");
  EXPECT_STREQ(info.env.begin()->second.get(), "2");
  EXPECT_STREQ(info.env.rbegin()->first.get(), "EMPTY");
  EXPECT_STREQ(info.env.rbegin()->second.get(), "");
  info.readCmdLine();
  ASSERT_EQ(info.cmdLine.size(), 3u);
  EXPECT_STREQ(info.cmdLine[2].get(), "0.5s");
}

// An environment many times the read buffer is read to its last entry.
TEST(ProcessInfo, LongEnvironmentIsReadWhole) {
  testsupport::LogRouting routing("ProcessInfo:testlog:100");
  std::vector<std::string> env;
  for (int i = 0; i < 60; ++i)
    env.push_back("V" + std::to_string(i) + "=" + std::string(1000, 'x'));
  env.push_back("LAST=1");
  Sleeper child({"sleep", "30"}, env);
  os::ProcessInfo info(child.pid);
  info.readEnviron();
  EXPECT_EQ(info.env.size(), 61u);
  EXPECT_STREQ(info.env[plat::String("LAST")].get(), "1");
  EXPECT_TRUE(testsupport::testLog().linesOf("ProcessInfo").empty());
}

TEST(ProcessInfo, ReadingIsBounded) {
  testsupport::LogRouting routing("ProcessInfo:testlog:100");
  std::vector<std::string> env = {"FIRST=1", "LONG=" + std::string(9000, 'x'), "LATER=1"};
  std::vector<std::string> args = {"sleep", "30"};
  for (int i = 0; i < 1100; ++i)
    args.push_back("0");  // sleep adds up its arguments
  Sleeper child(args, env);
  os::ProcessInfo info(child.pid);
  info.readEnviron();
  // The over-long entry ends the reading; what came before it is kept.
  ASSERT_EQ(info.env.size(), 1u);
  EXPECT_STREQ(info.env.begin()->first.get(), "FIRST");
  std::vector<std::string> lines = testsupport::testLog().linesOf("ProcessInfo");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "0|Error reading /proc/" + std::to_string(child.pid) +
                          "/environ: OutStream full");
  info.readCmdLine();
  EXPECT_EQ(info.cmdLine.size(), 1024u);
}

// The parsers on fixture texts: a command name that imitates the fields after it, the console
// /dev/tty2 (major 4, minor 2), other terminals, and id lines with junk in them.
TEST(ProcessInfo, ParsesFixtureTexts) {
  struct StatCase {
    const char* text;
    int vt;
  } stats[] = {
      {"42 (agent) S 1 42 42 1026 42 4194560 ...\n", 2},
      {"42 (x) S 1 1 1026) S 1 42 42 0 -1 4194560 ...\n", 0},
      {"42 (x) S 1 1 1026) S 1 42 42 1027 -1 4194560 ...\n", 3},
      {"42 (ssh) S 1 42 42 34816 42 ...\n", 0}, // /dev/pts/0
      {"42 (broken", 0},
      {"", 0},
  };
  for (const StatCase& c : stats)
    EXPECT_EQ(os::ProcessInfo::vtNumberOfStat(c.text), c.vt) << c.text;

  struct StatusCase {
    const char* text;
    int ppid, uid, euid, gid, egid;
  } statuses[] = {
      {"Name:\tx\nPPid:\t7\nUid:\t1000\t1001\t1000\t1000\nGid:\t50\t51\t50\t50\n", 7, 1000, 1001,
       50, 51},
      {"PPid:\t7\nUid:\t1000a\t1001\t1000\t1000\nGid:\t50x 51 50 50\n", 7, -1, -1, -1, -1},
      {"PPid:\t7\nUid:\t1000\n", 7, -1, -1, -1, -1},
      {"Gid:\t5\t6\t5\t5\nUid:\t1\t2\t1\t1\n", -1, -1, -1, 5, 6}, // nothing after Gid
  };
  for (const StatusCase& c : statuses) {
    os::ProcessInfo info;
    info.parseStatus(c.text);
    EXPECT_EQ(info.ppid, c.ppid) << c.text;
    EXPECT_EQ(info.uid, c.uid) << c.text;
    EXPECT_EQ(info.euid, c.euid) << c.text;
    EXPECT_EQ(info.gid, c.gid) << c.text;
    EXPECT_EQ(info.egid, c.egid) << c.text;
  }
}

TEST(ProcessEnumerator, ListsLiveProcessesOnly) {
  Sleeper child({"sleep", "30"}, {});
  os::ProcessEnumerator processes;
  bool sawSelf = false, sawChild = false;
  while (processes.next()) {
    ASSERT_TRUE(processes.known());
    EXPECT_GT(processes.pid, 0);
    sawSelf = sawSelf || processes.pid == getpid();
    if (processes.pid == child.pid) {
      sawChild = true;
      EXPECT_EQ(processes.ppid, getpid());
      processes.readCmdLine();
      ASSERT_EQ(processes.cmdLine.size(), 2u);
      EXPECT_STREQ(processes.cmdLine[0].get(), "sleep");
    }
  }
  EXPECT_TRUE(sawSelf);
  EXPECT_TRUE(sawChild);
  EXPECT_FALSE(processes.known());
  EXPECT_FALSE(processes.next());
}

} // namespace
