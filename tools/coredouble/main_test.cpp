// The command-line front end of the stand-in server core, run as a person runs it.

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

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

} // namespace
