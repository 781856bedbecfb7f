// The agent moving and clicking the X pointer for the stand-in server core, and reporting where
// the pointer went and what the cursor looks like, seen by a second X client.

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// After gtest, whose names Xlib's macros would take.
#include <X11/Xlib.h>
#include <X11/cursorfont.h>

#include "testsupport/PointerWatcher.h"
#include "testsupport/SavedEnv.h"
#include "testsupport/Xvfb.h"
#include "tools/coredouble/CoreDouble.h"

namespace {

using coredouble::CoreDouble;
using coredouble::Message;
namespace body = coredouble::body;

constexpr int longWait = 20000;

// The agent on a private 640x480 X server with a watching client; before runs between the
// server's start and the agent's.
class AgentPointer {
public:
  explicit AgentPointer(std::vector<std::string> settings = {}, bool noXTest = false,
                        const std::function<void(const testsupport::Xvfb&)>& before = {})
      : xvfb(options(noXTest)), displayEnv(xvfb), watcher(xvfb.displayName()) {
    if (before)
      before(xvfb);
    coredouble::AgentLaunch launch;
    launch.program = QIV_AGENT_PATH;
    launch.settings = std::move(settings);
    core.startGreeted(launch, 100, longWait);
    core.startDesktop(longWait);
    // Sent once the pointer's position poll has taken its starting point.
    cursor = core.waitFor("setCursorImage", longWait);
    if (!cursor)
      throw std::runtime_error("no setCursorImage");
  }

  // Sends one pointer event and returns the next n events that the watcher sees.
  std::string pointer(int x, int y, int mask, bool relative, size_t n) {
    core.send("pointerEvent", body::pointerEvent(x, y, static_cast<uint32_t>(mask), relative));
    return watcher.events(n, longWait);
  }

  static testsupport::XvfbOptions options(bool noXTest) {
    testsupport::XvfbOptions o;
    o.width = 640;
    o.height = 480;
    o.noXTest = noXTest;
    return o;
  }

  testsupport::Xvfb xvfb;
  testsupport::Xvfb::DisplayEnv displayEnv;
  testsupport::PointerWatcher watcher;
  CoreDouble core;
  // The cursor image sent at the start.
  std::optional<Message> cursor;
};

// The index in core.received of the first message named name after index from; -1 for none.
int indexOf(const CoreDouble& core, const std::string& name, int from = 0) {
  for (size_t i = static_cast<size_t>(from); i < core.received.size(); ++i)
    if (core.received[i].name == name)
      return static_cast<int>(i);
  return -1;
}

// Receives until "setCursorPos" at x, y arrives; its index in core.received, or -1.
int waitForCursorPos(CoreDouble& core, int x, int y) {
  while (std::optional<Message> msg = core.waitFor("setCursorPos", longWait)) {
    if (msg->num("x") == x && msg->num("y") == y)
      return static_cast<int>(core.received.size() - 1);
  }
  return -1;
}

TEST(AgentPointer, MotionAndButtonsReachOtherClients) {
  AgentPointer agent;
  struct Case {
    int x, y, mask;
    bool relative;
    size_t n;
    const char* seen;
  } cases[] = {
      {100, 50, 0, false, 1, "@100,50"},
      {100, 50, 1, false, 1, "+1"},
      {110, 55, 1, false, 1, "@110,55"},
      {110, 55, 4, false, 2, "-1 +3"},
      {110, 55, 0, false, 1, "-3"},
      // The wheel, one step down and one up.
      {110, 55, 8, false, 1, "+4"},
      {110, 55, 0, false, 1, "-4"},
      {110, 55, 16, false, 1, "+5"},
      {110, 55, 0, false, 1, "-5"},
      // Positions beyond the screen are clamped to its edge; a movement passes unchanged.
      {-5, 10000, 0, false, 1, "@0,479"},
      {5, -3, 0, true, 1, "@5,476"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seen);
    EXPECT_EQ(agent.pointer(c.x, c.y, c.mask, c.relative, c.n), c.seen);
  }
}

TEST(AgentPointer, ASwappedPointerMapIsHonoured) {
  struct Case {
    const char* usePointerMapping;
    const char* seen;
  } cases[] = {
      // The viewer's left button stays the left button for applications.
      {"1", "+1 -1"},
      // Without the mapping the server's swap applies on top.
      {"0", "+3 -3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usePointerMapping);
    AgentPointer agent({std::string("UsePointerMapping=") + c.usePointerMapping}, false,
                       [](const testsupport::Xvfb& server) {
                         std::string command = "DISPLAY=" + server.displayName() +
                                               " xmodmap -e 'pointer = 3 2 1' >/dev/null 2>&1";
                         ASSERT_EQ(system(command.c_str()), 0);
                       });
    EXPECT_EQ(agent.pointer(20, 20, 0, false, 1), "@20,20");
    agent.core.send("pointerEvent", body::pointerEvent(20, 20, 1, false));
    agent.core.send("pointerEvent", body::pointerEvent(20, 20, 0, false));
    EXPECT_EQ(agent.watcher.events(2, longWait), c.seen);
  }
}

TEST(AgentPointer, LocalMovementIsLocalInputAndEveryMoveACursorPosition) {
  AgentPointer agent({"PollCursorTime=20"});
  // Somebody at the machine moves the pointer: local input, then the new position.
  int from = static_cast<int>(agent.core.received.size());
  agent.watcher.warp(300, 200);
  int pos = waitForCursorPos(agent.core, 300, 200);
  ASSERT_GE(pos, 0);
  int local = indexOf(agent.core, "localInput", from);
  EXPECT_GE(local, 0);
  EXPECT_LT(local, pos);

  // A movement the agent injected is only a new position.
  from = pos + 1;
  EXPECT_EQ(agent.pointer(400, 250, 0, false, 1), "@400,250");
  pos = waitForCursorPos(agent.core, 400, 250);
  ASSERT_GE(pos, 0);
  EXPECT_EQ(indexOf(agent.core, "localInput", from), -1);
}

TEST(AgentPointer, ACursorChangeByAClientIsSent) {
  AgentPointer agent;
  Display* client = agent.xvfb.client();
  Cursor watch = XCreateFontCursor(client, XC_watch);
  XDefineCursor(client, DefaultRootWindow(client), watch);
  XSync(client, False);
  std::optional<Message> changed = agent.core.waitFor("setCursorImage", longWait);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->num("present"), 1);
  EXPECT_NE(changed->get("pixels"), agent.cursor->get("pixels"));
  XUndefineCursor(client, DefaultRootWindow(client));
  XFreeCursor(client, watch);
  XSync(client, False);
}

TEST(AgentPointer, HeldButtonsAreReleasedWhenTheServerCoreLetsGo) {
  enum class End { stop, channelClosed };
  for (End end : {End::stop, End::channelClosed}) {
    SCOPED_TRACE(end == End::stop ? "stop" : "channel closed");
    AgentPointer agent;
    EXPECT_EQ(agent.pointer(50, 60, 5, false, 3), "@50,60 +1 +3");
    if (end == End::stop)
      agent.core.send("stop");
    else
      agent.core.closeChannel();
    EXPECT_EQ(agent.watcher.events(2, longWait), "-1 -3");
    if (end == End::channelClosed) {
      EXPECT_EQ(agent.core.waitExit(longWait), 0);
    }
  }
}

TEST(AgentPointer, WithoutXTestFramesAreStillServed) {
  // Polled, so that the request finds a change to answer with.
  AgentPointer agent({"CaptureMethod=1"}, true);
  agent.core.send("pointerEvent", body::pointerEvent(10, 10, 1, false));
  agent.core.send("pointerEvent", body::pointerEvent(20, 20, 0, false));
  agent.core.send("fbUpdateRequest");
  ASSERT_TRUE(agent.core.waitFor("fbUpdate", longWait));
  // Said once, at the start, however many events are dropped; the answer to an unknown message
  // shows that the agent got past the last one.
  agent.core.send("pointerEvent", body::pointerEvent(30, 30, 1, false));
  agent.core.send("noSuchMessage");
  ASSERT_TRUE(agent.core.waitFor("badMsg", longWait));
  const std::string why =
      "0|SDesktopX11|XTest extension not present - unable to inject events or display while "
      "server is grabbed";
  int times = 0;
  for (const std::string& line : agent.core.logLines())
    times += line == why;
  EXPECT_EQ(times, 1);
}

// The resident set of a process in kB, from /proc; 0 when it cannot be read.
long residentKb(pid_t pid) {
  FILE* status = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!status)
    return 0;
  long kb = 0;
  char line[256];
  while (fgets(line, sizeof(line), status) && sscanf(line, "VmRSS: %ld kB", &kb) != 1) {
  }
  fclose(status);
  return kb;
}

// Every injected button change used to bring keyboard state events that piled up in the agent
// while the channel kept it busy. Measured after the agent has handled each flood (its answer to
// an unknown message comes after the last event).
TEST(AgentPointer, AFloodOfButtonChangesLeavesTheAgentsMemoryAsItWas) {
  testsupport::Xvfb xvfb(AgentPointer::options(false));
  testsupport::Xvfb::DisplayEnv displayEnv(xvfb);
  // A sanitizer build holds freed memory back (up to 256 MB by default) before reusing it; a
  // small hold keeps that out of the measure. Other builds ignore the variable.
  testsupport::SavedEnv savedSanitizerOptions("ASAN_OPTIONS");
  std::string sanitizerOptions = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
  setenv("ASAN_OPTIONS", (sanitizerOptions + ":quarantine_size_mb=1").c_str(), 1);
  CoreDouble core;
  coredouble::AgentLaunch launch;
  launch.program = QIV_AGENT_PATH;
  core.startGreeted(launch, 30, longWait);
  core.startDesktop(longWait);
  coredouble::Bytes change =
      coredouble::wireMessage("pointerEvent", body::pointerEvent(20, 20, 1, false));
  coredouble::Bytes back =
      coredouble::wireMessage("pointerEvent", body::pointerEvent(20, 20, 0, false));
  change.insert(change.end(), back.begin(), back.end());
  auto flood = [&](size_t changes) {
    core.sendBytes(coredouble::repeated(change, changes / 2));
    core.send("noSuchMessage");
    return core.waitFor("badMsg", 10 * longWait).has_value();
  };
  // The first flood grows what the agent keeps for good (buffers, the allocator's pools).
  ASSERT_TRUE(flood(20000));
  long before = residentKb(core.pid);
  ASSERT_GT(before, 0);
  ASSERT_TRUE(flood(300000));
  long after = residentKb(core.pid);
  EXPECT_LT(after - before, 8 * 1024) << before << " kB before, " << after << " kB after";
  core.closeChannel();
  EXPECT_EQ(core.waitExit(longWait), 0);
}

} // namespace
