// The command-line front end of the stand-in server core, run as a person runs it.

#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testsupport/TempDir.h"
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

} // namespace
