// The command-line front end of the stand-in server core, run as a person runs it.

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/ForkedChild.h"
#include "testsupport/TempDir.h"
#include "testsupport/WaitFor.h"
#include "testsupport/Xvfb.h"

namespace {

struct ToolRun {
  std::string output;
  int code = -1;
};

ToolRun runTool(const std::string& args) {
  ToolRun run;
  FILE* pipe = popen((std::string(QIV_COREDOUBLE_PATH) + " " + args + " 2>&1").c_str(), "r");
  if (!pipe)
    return run;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0)
    run.output.append(buf, n);
  int status = pclose(pipe);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The agent ends the channel before the tool has sent what it was asked to: the tool still
// reports the agent's exit code, and its own code says that the agent failed.
TEST(CoreDoubleTool, AnAgentThatClosesFirstHasItsExitCodeReported) {
  ToolRun run = runTool("-for 100 -send start -- NoSuchParameter=1");
  EXPECT_NE(run.output.find("agent exited with 1\n"), std::string::npos) << run.output;
  EXPECT_EQ(run.code, 1) << run.output;
}

// The main job's run: a line per message that a person can read, the cursor's pixels by their
// length unless -whole asks for them, and a summary that says what its latency measures. The
// cursor comes right after "start", long before the run ends.
TEST(CoreDoubleTool, FramesRunReadsAtAGlance) {
  testsupport::Xvfb::DisplayEnv display(testsupport::Xvfb::shared());
  testsupport::TempDir dir;
  struct Case {
    std::string option;
    std::regex cursor;
  };
  const Case cases[] = {
      {"", std::regex("<- setCursorImage present=1 .* pixelBytes=([0-9]+) pixels=<\\1 bytes>")},
      {"-whole",
       std::regex("<- setCursorImage present=1 .* pixelBytes=[0-9]+ pixels=\"[0-9a-f]+\"")},
  };
  for (const Case& c : cases) {
    // Nothing draws on the shared server: polling makes the changes that updates answer.
    ToolRun run = runTool(c.option + " -level 30 -frames -png " + (dir / "fb.png") +
                          " -for 10000 -- CaptureMethod=1");
    EXPECT_EQ(run.code, 0) << run.output;
    bool cursor = false;
    size_t longest = 0;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
      cursor = cursor || std::regex_match(line, c.cursor);
      if (line.rfind("<- setCursorImage", 0) != 0)
        longest = std::max(longest, line.size());
    }
    EXPECT_TRUE(cursor) << c.option << run.output;
    EXPECT_LT(longest, 400u) << c.option << run.output;
    EXPECT_NE(run.output.find("\nlatency from request to update: median "), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("an update waits for the screen to change"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("framebuffer written to " + (dir / "fb.png") + "\n"),
              std::string::npos)
        << run.output;
  }
}

// The tool running in the background with its output read as it comes. Whatever a failing test
// leaves is ended here: the tool, its agent, which this process adopts as a subreaper, and the
// tool's folder.
class BackgroundTool {
public:
  explicit BackgroundTool(std::vector<std::string> args) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    args.insert(args.begin(), QIV_COREDOUBLE_PATH);
    std::vector<char*> argv;
    for (std::string& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
      return;
    pid = testsupport::startChild([&] {
      dup2(out[1], 1);
      dup2(out[1], 2);
      execv(argv[0], argv.data());
      return 127;
    });
    close(out[1]);
    outFd = out[0];
    fcntl(outFd, F_SETFL, O_NONBLOCK);
  }

  ~BackgroundTool() {
    for (pid_t left : {pid, agentPid}) {
      if (left > 0 && waitpid(left, nullptr, WNOHANG) == 0) {
        kill(left, SIGKILL);
        waitpid(left, nullptr, 0);
      }
    }
    if (outFd >= 0)
      close(outFd);
    if (!folder.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  }

  // Waits for a line of output to match line; returns the match and its groups, none when no
  // line matched in time.
  std::vector<std::string> waitForLine(const std::regex& line) {
    std::vector<std::string> groups;
    testsupport::waitFor([&] {
      read();
      std::istringstream lines(output);
      std::smatch match;
      for (std::string text; std::getline(lines, text);) {
        if (std::regex_match(text, match, line)) {
          groups.assign(match.begin(), match.end());
          return true;
        }
      }
      return false;
    });
    return groups;
  }

  // Waits for the tool to end and returns its wait status; -1 when it did not end in time.
  int waitEnded() {
    int status = -1;
    testsupport::waitFor([&] {
      read();
      return waitpid(pid, &status, WNOHANG) == pid;
    });
    read();
    return status;
  }

  // Closes the reading end of the tool's output, as `| head` does once it has its lines.
  void closeOutput() {
    close(outFd);
    outFd = -1;
  }

  // Reads the "agent pid ... connected" line: the agent's pid and the tool's folder; false when
  // it did not come.
  bool connected() {
    std::vector<std::string> line = waitForLine(
        std::regex("agent pid ([0-9]+) connected to (/tmp/[^/]+)/agent\\.sock; proof sent"));
    if (line.size() != 3)
      return false;
    agentPid = std::stoi(line[1]);
    folder = line[2];
    return true;
  }

  // The tool died of signal (status from waitEnded), its agent reaped by the tool itself (not
  // left to this process, which adopts orphans), its folder gone.
  void expectEndedCleanly(int status, int signal) {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal)
        << "status " << status << "\n" << output;
    errno = 0;
    EXPECT_TRUE(waitpid(agentPid, nullptr, WNOHANG) == -1 && errno == ECHILD)
        << "the agent outlived the tool";
    struct stat st;
    EXPECT_NE(lstat(folder.c_str(), &st), 0) << folder << " left";
  }

  pid_t pid = -1;
  pid_t agentPid = -1;
  std::string folder;
  std::string output;

private:
  void read() {
    if (outFd < 0)
      return;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(outFd, buf, sizeof(buf))) > 0)
      output.append(buf, n);
  }

  int outFd = -1;
};

// Killed by a signal (a time-out, Ctrl-C, a closed terminal, Ctrl-\), the tool still ends as it
// does by itself: the agent stopped and reaped, the private folder with its socket gone; then it
// dies of that signal. A second signal while it ends (the agent stopped, so that the end has to
// wait) does not cut the clean-up short of the folder.
TEST(CoreDoubleTool, ASignalEndsTheRunAndLeavesNothing) {
  testsupport::Xvfb server;
  testsupport::Xvfb::DisplayEnv display(server);
  struct Case {
    int signal;
    int second;  // 0: none; else sent once the channel is closed, with the agent stopped
  };
  const Case cases[] = {{SIGTERM, 0}, {SIGINT, 0}, {SIGHUP, 0}, {SIGQUIT, 0}, {SIGTERM, SIGINT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.signal) + std::string(c.second ? " then " : "") +
                 (c.second ? strsignal(c.second) : ""));
    BackgroundTool tool({"-level", "30", "-for", "600000"});
    ASSERT_TRUE(tool.connected()) << tool.output;
    ASSERT_FALSE(tool.waitForLine(std::regex("-> setLogLevel level=30")).empty()) << tool.output;

    if (c.second)
      kill(tool.agentPid, SIGSTOP);
    kill(tool.pid, c.signal);
    if (c.second) {
      ASSERT_FALSE(tool.waitForLine(std::regex("-> \\(channel closed\\)")).empty())
          << tool.output;
      kill(tool.pid, c.second);
    }
    tool.expectEndedCleanly(tool.waitEnded(), c.signal);
  }
}

// The reader of the output goes away (`qivcoredouble ... | head -n 3`): at its next line the tool
// ends as it does by itself, then dies of SIGPIPE as a writer to a closed pipe does. Frames keep
// the output going, so that a line follows the close.
TEST(CoreDoubleTool, AClosedOutputEndsTheRunAndLeavesNothing) {
  testsupport::Xvfb server;
  testsupport::Xvfb::DisplayEnv display(server);
  BackgroundTool tool({"-frames", "-for", "600000", "--", "CaptureMethod=1"});
  ASSERT_TRUE(tool.connected()) << tool.output;
  tool.closeOutput();
  tool.expectEndedCleanly(tool.waitEnded(), SIGPIPE);
}

} // namespace
