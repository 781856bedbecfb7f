// The agent typing the server core's "keyEvent" messages on a real X display, seen by a second
// X client's focused window.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// After gtest, whose names Xlib's macros would take.
#include <X11/Xlib.h>
#include <X11/keysym.h>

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

  void bindDeadCircumflex() {
    Display* dpy = xvfb.client();
    int min, max, per;
    XDisplayKeycodes(dpy, &min, &max);
    KeySym* syms = XGetKeyboardMapping(dpy, min, max - min + 1, &per);
    for (int keycode = max; keycode >= min; --keycode) {
      bool empty = true;
      for (int i = 0; i < per; ++i)
        empty = empty && syms[(keycode - min) * per + i] == NoSymbol;
      if (empty) {
        KeySym dead = XK_dead_circumflex;
        XChangeKeyboardMapping(dpy, keycode, 1, &dead, 1);
        break;
      }
    }
    XFree(syms);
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

} // namespace
