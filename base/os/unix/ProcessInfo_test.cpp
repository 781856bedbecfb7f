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
