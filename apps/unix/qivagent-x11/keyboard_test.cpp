// The agent typing the server core's "keyEvent" messages on a real X display, seen by a second
// X client's focused window.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// After gtest, whose names Xlib's macros would take.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "apps/unix/qivagent-x11/AgentFlood.h"
#include "testsupport/ChangeFlood.h"
#include "testsupport/KeyWatcher.h"
#include "testsupport/Xvfb.h"
#include "tools/coredouble/CoreDouble.h"

namespace {

using coredouble::CoreDouble;
namespace body = coredouble::body;

constexpr int longWait = 20000;

// The agent on a private X server whose highest free keycode carries dead_circumflex, greeted
// and started, with a watching client.
class KeyboardAgent {
public:
  explicit KeyboardAgent(coredouble::Channel channel = coredouble::Channel::socketPath,
                         std::vector<std::string> settings = {})
      : xvfb(smallScreen()), displayEnv(xvfb) {
    bindDeadCircumflex();
    coredouble::AgentLaunch launch;
    launch.program = QIV_AGENT_PATH;
    launch.channel = channel;
    launch.settings = std::move(settings);
    core.startGreeted(launch, 100, longWait);
    core.startDesktop(longWait);
    watcher = std::make_unique<testsupport::KeyWatcher>(xvfb.displayName());
  }

  void type(const std::vector<std::pair<uint32_t, bool>>& events) {
    for (const auto& event : events)
      core.send("keyEvent", body::keyEvent(event.first, event.second));
  }

  static testsupport::XvfbOptions smallScreen() {
    testsupport::XvfbOptions options;
    options.width = 640;
    options.height = 480;
    return options;
  }

  // Keycodes whose every symbol is NoSymbol, highest first.
  std::vector<int> freeKeycodes() {
    Display* dpy = xvfb.client();
    int min, max, per;
    XDisplayKeycodes(dpy, &min, &max);
    KeySym* syms = XGetKeyboardMapping(dpy, min, max - min + 1, &per);
    std::vector<int> found;
    for (int keycode = max; keycode >= min; --keycode) {
      bool empty = true;
      for (int i = 0; i < per; ++i)
        empty = empty && syms[(keycode - min) * per + i] == NoSymbol;
      if (empty)
        found.push_back(keycode);
    }
    XFree(syms);
    return found;
  }

  void bindDeadCircumflex() {
    Display* dpy = xvfb.client();
    std::vector<int> free = freeKeycodes();
    if (free.empty())
      return;
    KeySym dead = XK_dead_circumflex;
    XChangeKeyboardMapping(dpy, free.front(), 1, &dead, 1);
    XSync(dpy, False);
  }

  testsupport::Xvfb xvfb;
  testsupport::Xvfb::DisplayEnv displayEnv;
  CoreDouble core;
  std::unique_ptr<testsupport::KeyWatcher> watcher;
};

TEST(AgentKeyboard, KeyEventsAreTypedAndHeldKeysReleasedWhenTheChannelCloses) {
  KeyboardAgent agent;
  agent.type({{XK_A, true}, {XK_A, false}});
  EXPECT_EQ(agent.watcher->keys(4), "+Shift_L +A -Shift_L -a");
  // No key carries U+2200: it goes to a spare keycode.
  agent.type({{0x1002200, true}, {0x1002200, false}});
  EXPECT_EQ(agent.watcher->keys(2), "+U2200 -U2200");
  // No key carries a with circumflex: it is typed as dead key and base letter.
  agent.type({{XK_acircumflex, true}, {XK_acircumflex, false}});
  EXPECT_EQ(agent.watcher->keys(4), "+dead_circumflex -dead_circumflex +a -a");

  agent.type({{XK_Shift_L, true}, {XK_a, true}});
  EXPECT_EQ(agent.watcher->keys(4), "+Shift_L -Shift_L +a +Shift_L");
  agent.core.closeChannel();
  EXPECT_EQ(agent.watcher->keys(2), "-A -Shift_L");
  EXPECT_EQ(agent.core.waitExit(longWait), 0);
}

// 0 is NoSymbol, which every keycode without symbols gives; an X keysym has 29 bits.
TEST(AgentKeyboard, UnmappableKeysymsPressNothing) {
  KeyboardAgent agent;
  agent.type({{0, true}, {0x20000000, true}, {XK_a, true}, {XK_a, false}});
  EXPECT_EQ(agent.watcher->keys(2), "+a -a");
  EXPECT_EQ(agent.watcher->heldKeycodes(), std::vector<int>{});
  agent.core.closeChannel();
  EXPECT_EQ(agent.core.waitExit(longWait), 0);
  EXPECT_EQ(agent.watcher->heldKeycodes(), std::vector<int>{});
}

// A dead-key file named "-" is not read from standard input when that is the channel.
TEST(AgentKeyboard, DeadKeyFileOfDashLeavesTheChannelAlone) {
  KeyboardAgent agent(coredouble::Channel::standardInput, {"DeadKeyFile=-"});
  agent.type({{XK_a, true}, {XK_a, false}});
  EXPECT_EQ(agent.watcher->keys(2), "+a -a");
  agent.core.closeChannel();
  EXPECT_EQ(agent.core.waitExit(longWait), 0);
  std::string log;
  for (const std::string& line : agent.core.logLines())
    log += line + "\n";
  EXPECT_NE(log.find("Reading dead key info from -\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Error reading dead key file: Standard input is in use and cannot be read "
                     "as a file\n"),
            std::string::npos)
      << log;
}

// Another client changes one key's keysym as fast as it can: the agent does not take the flood
// into its memory, a copy made during it is sent, and a key typed after it goes through the
// mapping the flood left (no spare keycode is bound for it).
TEST(AgentKeyboard, AKeysymChangedAsFastAsAClientCanKeepsTheAgentSmallAndTheLastMappingIsUsed) {
  if (testsupport::addressSanitizer)
    GTEST_SKIP() << "needs an agent built without AddressSanitizer";
  KeyboardAgent agent(coredouble::Channel::socketPath, {"EnableClipboard=1"});
  ASSERT_TRUE(agent.core.waitForLog("No CLIPBOARD selection timestamp", longWait));
  std::vector<int> free = agent.freeKeycodes();
  ASSERT_GE(free.size(), 2u);
  // The lowest: the agent binds missing keysyms from the highest down.
  const int keycode = free.back();
  // Every client receives each mapping change: the watcher comes back after the flood.
  agent.watcher.reset();
  testsupport::ChangeFlood flood(agent.xvfb.displayName());
  agentflood::Outcome outcome = agentflood::runFlood(
      agent.core, agent.xvfb.displayName(), flood,
      [keycode](Display* dpy, long i) {
        KeySym keysym = i % 2 ? 0x1002204 : 0x1002203;
        XChangeKeyboardMapping(dpy, keycode, 1, &keysym, 1);
      },
      25, {agent.xvfb.client()});
  agent.watcher = std::make_unique<testsupport::KeyWatcher>(agent.xvfb.displayName());
  EXPECT_EQ(outcome.sent, "during the flood");
  EXPECT_LT(outcome.growth, agentflood::memoryBound);
  EXPECT_GT(outcome.changes, 100000);
  // The flood ended on its second keysym.
  ASSERT_EQ(outcome.changes % 2, 0);
  agent.type({{0x1002204, true}, {0x1002204, false}});
  EXPECT_EQ(agent.watcher->keys(2, agentflood::copyWaitMs), "+U2204 -U2204");
  for (const std::string& line : agent.core.logLines())
    EXPECT_EQ(line.find("Added unknown keysym 0x1002204"), std::string::npos) << line;
  // Only the flood's keycode is taken.
  EXPECT_EQ(agent.freeKeycodes().size(), free.size() - 1);
}

} // namespace
