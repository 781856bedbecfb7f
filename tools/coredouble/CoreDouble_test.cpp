#include "tools/coredouble/CoreDouble.h"

#include <gtest/gtest.h>

#include "testsupport/Xvfb.h"

namespace coredouble {
namespace {

constexpr int longWait = 20000;

// A double that keeps no messages still waits for them and tells onMessage of each one, so a
// long run holds only what its watcher keeps.
TEST(CoreDouble, WithoutKeepingMessagesOnlyOnMessageSeesThem) {
  testsupport::Xvfb::DisplayEnv display(testsupport::Xvfb::shared());
  CoreDouble core;
  core.keepReceived = false;
  int told = 0;
  core.onMessage = [&](const Message&) { ++told; };
  AgentLaunch launch;
  launch.program = QIV_AGENT_PATH;
  core.startGreeted(launch, 100, longWait);
  core.startDesktop(longWait);
  ASSERT_TRUE(core.waitFor("setCursorImage", longWait));
  EXPECT_GE(told, 4); // init, initRectAndPf, setPixelBuffer, setCursorImage at least
  EXPECT_TRUE(core.received.empty());
  EXPECT_TRUE(core.logLines().empty());
}

} // namespace
} // namespace coredouble
