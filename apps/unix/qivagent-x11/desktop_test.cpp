// The agent serving a real X display end to end: frames, cursor, monitors and clean-up, seen
// from the stand-in server core, with a second X client that draws.

#include <fcntl.h>
#include <grp.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// After gtest, whose names Xlib's macros would take.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "apps/unix/qivagent-x11/AgentFlood.h"
#include "base/rfb/Region.h"
#include "testsupport/ChangeFlood.h"
#include "testsupport/DesktopWindows.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/PlainCursor.h"
#include "testsupport/RootFlood.h"
#include "testsupport/SavedEnv.h"
#include "testsupport/TempDir.h"
#include "testsupport/WaitFor.h"
#include "testsupport/Xvfb.h"
#include "testsupport/XvfbFramebuffer.h"
#include "tools/coredouble/CoreDouble.h"
#include "tools/coredouble/Framebuffer.h"

namespace {

using coredouble::CoreDouble;
using coredouble::Message;

constexpr int longWait = 20000;

// Draws and reads back through the test's own X client.
class Painter {
public:
  explicit Painter(Display* dpy_) : dpy(dpy_), root(DefaultRootWindow(dpy_)), gc(XCreateGC(dpy, root, 0, nullptr)) {}
  ~Painter() { XFreeGC(dpy, gc); }
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  // Draws straight onto the root window and waits until the server did it.
  void fill(const rfb::Rect& r, unsigned long rgb) {
    XGCValues values;
    values.foreground = rgb;
    values.subwindow_mode = IncludeInferiors;
    XChangeGC(dpy, gc, GCForeground | GCSubwindowMode, &values);
    XFillRectangle(dpy, root, gc, r.x1, r.y1, static_cast<unsigned>(r.width()),
                   static_cast<unsigned>(r.height()));
    XSync(dpy, False);
  }

  // The screen's pixels as 0xRRGGBB (24-bit TrueColor screens).
  std::vector<uint32_t> pixels(const rfb::Rect& r) {
    XImage* image = XGetImage(dpy, root, r.x1, r.y1, static_cast<unsigned>(r.width()),
                              static_cast<unsigned>(r.height()), AllPlanes, ZPixmap);
    std::vector<uint32_t> out;
    for (int y = 0; y < r.height(); ++y)
      for (int x = 0; x < r.width(); ++x)
        out.push_back(static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xffffff);
    XDestroyImage(image);
    return out;
  }

  Display* dpy;
  Window root;
  GC gc;
};

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buf[256];
  while (p && fgets(buf, sizeof(buf), p))
    out += buf;
  if (p)
    pclose(p);
  return out;
}

// Gives the screen a 640x400 mode of its own and switches to it, as a desktop's own tools would.
void switchTo640x400(const testsupport::Xvfb& xvfb) {
  std::string xrandr = "DISPLAY=" + xvfb.displayName() + " xrandr ";
  run(xrandr + "--newmode 640x400_t 20 640 650 660 670 400 410 420 430 2>&1");
  run(xrandr + "--addmode screen 640x400_t 2>&1");
  run(xrandr + "--output screen --mode 640x400_t 2>&1");
}

// The agent on a private X server, greeted and started.
class AgentDesktop {
public:
  explicit AgentDesktop(std::vector<std::string> disabledExtensions = {},
                        std::vector<std::string> settings = {}, int width = 640, int height = 480)
      : AgentDesktop(options(std::move(disabledExtensions), width, height), std::move(settings)) {}

  AgentDesktop(const testsupport::XvfbOptions& xvfbOptions, std::vector<std::string> settings)
      : xvfb(xvfbOptions), displayEnv(xvfb) {
    coredouble::AgentLaunch launch;
    launch.program = QIV_AGENT_PATH;
    launch.settings = std::move(settings);
    core.startGreeted(launch, 100, longWait);
  }

  // "start", then the first "setPixelBuffer" mapped.
  void start() {
    fb.setPixelBuffer(core.startDesktop(longWait));
  }

  // Requests updates until one whose changed region covers r has arrived, taking every
  // "setPixelBuffer" on the way. False when none came.
  bool updateCovering(const rfb::Rect& r) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(longWait);
    core.send("fbUpdateRequest");
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<Message> msg = core.receive(1000);
      if (!msg)
        continue;
      if (msg->name == "setPixelBuffer")
        fb.setPixelBuffer(*msg);
      if (msg->name != "fbUpdate")
        continue;
      rfb::Region changed;
      for (const rfb::Rect& box : coredouble::parseBoxes(msg->get("changed")))
        changed.unite(rfb::Region(box));
      rfb::Region want(r);
      want.subtract(changed);
      if (want.isEmpty())
        return true;
      core.send("fbUpdateRequest");
    }
    return false;
  }

  // A drawing by the test's own client arrives in an update, and its pixels in shared memory.
  void expectDrawingArrives(const rfb::Rect& r, unsigned long colour) {
    Painter painter(xvfb.client());
    painter.fill(r, colour);
    ASSERT_TRUE(updateCovering(r));
    EXPECT_EQ(shared(r), painter.pixels(r));
    EXPECT_EQ(fb.rgbAt(r.x1, r.y1), colour);
  }

  std::vector<uint32_t> shared(const rfb::Rect& r) const {
    std::vector<uint32_t> out;
    for (int y = r.y1; y < r.y2; ++y)
      for (int x = r.x1; x < r.x2; ++x)
        out.push_back(fb.rgbAt(x, y));
    return out;
  }

  static testsupport::XvfbOptions options(std::vector<std::string> disabled, int width, int height) {
    testsupport::XvfbOptions o;
    o.width = width;
    o.height = height;
    o.disabledExtensions = std::move(disabled);
    return o;
  }

  testsupport::Xvfb xvfb;
  testsupport::Xvfb::DisplayEnv displayEnv;
  CoreDouble core;
  coredouble::Framebuffer fb;
};

// The segment that the last "setPixelBuffer" with a descriptor named.
int lastShmId(const CoreDouble& core) {
  std::vector<Message> pbs = core.receivedNamed("setPixelBuffer");
  for (auto it = pbs.rbegin(); it != pbs.rend(); ++it)
    if (it->has("shmId"))
      return static_cast<int>(it->num("shmId"));
  return -1;
}

bool segmentExists(int shmid) {
  shmid_ds ds;
  return shmctl(shmid, IPC_STAT, &ds) == 0;
}

// The marker files of System V segments of that id in the per-user temporary folders.
std::vector<std::string> markers(int shmid) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/tmp", ec)) {
    std::filesystem::path marker = entry.path() / "shm" / "SysV" / std::to_string(shmid);
    if (entry.path().filename().string().rfind(".", 0) == 0 && std::filesystem::exists(marker, ec))
      found.push_back(marker.string());
  }
  return found;
}

TEST(AgentDesktop, StartGivesTheFramebufferTheMonitorsAndTheCursor) {
  AgentDesktop agent;
  Painter painter(agent.xvfb.client());
  painter.fill(rfb::Rect(0, 0, 640, 480), 0x203040);
  agent.start();
  EXPECT_EQ(agent.fb.rect, rfb::Rect(0, 0, 640, 480));
  EXPECT_EQ(agent.fb.format.bpp, 32);

  std::optional<Message> monitors = agent.core.waitFor("monitorsUpdated", longWait);
  ASSERT_TRUE(monitors);
  EXPECT_EQ(monitors->describe(),
            "monitorsUpdated count=1 monitor1=\"primary=1 flagA=0 flagB=1 depth=24 rect=0,0 to "
            "640,480 name=1 name2=\" monitorParam=\"\" activeMonitor=\"\"");
  std::optional<Message> cursor = agent.core.waitFor("setCursorImage", longWait);
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->num("present"), 1);
  EXPECT_EQ(cursor->num("threshold"), 128);

  // The buffer was grabbed before it was announced.
  rfb::Rect corner(0, 0, 8, 8);
  EXPECT_EQ(agent.shared(corner), painter.pixels(corner));
}

// The root window's size as the test's own client sees it, once it is that size.
bool rootBecomes(Display* display, unsigned width, unsigned height) {
  return testsupport::waitFor([&] {
    Window root;
    int x, y;
    unsigned w, h, border, depth;
    XGetGeometry(display, DefaultRootWindow(display), &root, &x, &y, &w, &h, &border, &depth);
    return w == width && h == height;
  }, longWait);
}

// A cursor of one colour, width by height with its hotspot at xhot,yhot, made the root
// window's cursor; the server has it when this returns.
Cursor defineRootCursor(Display* dpy, unsigned width, unsigned height, unsigned xhot, unsigned yhot) {
  Cursor cursor = testsupport::plainCursor(dpy, width, height, xhot, yhot);
  XDefineCursor(dpy, DefaultRootWindow(dpy), cursor);
  XSync(dpy, False);
  return cursor;
}

// Receives until a message of that name with key at value has arrived (now or before), or
// until a long wait has passed.
bool arrives(CoreDouble& core, const std::string& name, const std::string& key,
             const std::string& value) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(longWait);
  for (;;) {
    for (const Message& msg : core.receivedNamed(name))
      if (msg.get(key) == value)
        return true;
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    core.receive(1000);
  }
}

// The X server's cursor sizes are taken only up to 1024 pixels, the hotspot kept on the image.
TEST(AgentDesktop, AnOversizedCursorIsCut) {
  AgentDesktop agent;
  agent.start();
  ASSERT_TRUE(agent.core.waitFor("setCursorImage", longWait));
  Display* client = agent.xvfb.client();
  Cursor cursor = defineRootCursor(client, 2000, 1500, 1999, 1499);
  std::optional<Message> image = agent.core.waitFor("setCursorImage", longWait);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->get("rect"), "-1023,-1023 to 1,1");
  EXPECT_EQ(image->num("pixelBytes"), 1024 * 1024 * 4);
  XUndefineCursor(client, DefaultRootWindow(client));
  XFreeCursor(client, cursor);
}

// The agent at "start" takes the screen's size and then the cursor image; a new size or cursor
// that comes right after it took them still reaches the server core.
TEST(AgentDesktop, ChangesWhileTheDesktopStartsAreNotLost) {
  testsupport::TempDir dir;
  std::string hold = dir.write("hold", "");
  testsupport::SavedEnv savedPath("LD_LIBRARY_PATH");
  testsupport::SavedEnv savedHold("QIV_HOLD_CURSOR_FILE");
  setenv("LD_LIBRARY_PATH", QIV_HOLD_CURSOR_DIR, 1);
  setenv("QIV_HOLD_CURSOR_FILE", hold.c_str(), 1);
  AgentDesktop agent({}, {}, 800, 600);
  agent.start();
  // The agent now waits just after it took the cursor image.
  ASSERT_TRUE(testsupport::waitFor([&] { return access((hold + ".held").c_str(), F_OK) == 0; },
                                   longWait));
  Display* client = agent.xvfb.client();
  Cursor cursor = defineRootCursor(client, 16, 12, 3, 2);
  switchTo640x400(agent.xvfb);
  ASSERT_TRUE(rootBecomes(client, 640, 400));
  unlink(hold.c_str());

  EXPECT_TRUE(arrives(agent.core, "setCursorImage", "rect", "-3,-2 to 13,10"));
  EXPECT_TRUE(arrives(agent.core, "setPixelBuffer", "rect", "0,0 to 640,400"));
  XUndefineCursor(client, DefaultRootWindow(client));
  XFreeCursor(client, cursor);
}

// Another client switches the displayed cursor between two as fast as it can: the agent does
// not take the flood into its memory, a copy made during it is sent, and the cursor reported
// last is the one displayed at the end.
TEST(AgentDesktop, ACursorSwitchedAsFastAsAClientCanKeepsTheAgentSmallAndTheLastCursorIsSent) {
  if (testsupport::addressSanitizer)
    GTEST_SKIP() << "needs an agent built without AddressSanitizer";
  AgentDesktop agent(std::vector<std::string>{}, {"EnableClipboard=1"});
  agent.start();
  ASSERT_TRUE(agent.core.waitForLog("No CLIPBOARD selection timestamp", longWait));
  testsupport::ChangeFlood flood(agent.xvfb.displayName());
  Cursor cursors[] = {testsupport::plainCursor(flood.display(), 16, 12),
                      testsupport::plainCursor(flood.display(), 24, 20)};
  agentflood::Outcome outcome =
      agentflood::runFlood(agent.core, agent.xvfb.displayName(), flood,
                           [&](Display* dpy, long i) {
                             XDefineCursor(dpy, DefaultRootWindow(dpy), cursors[i % 2]);
                           },
                           25);
  EXPECT_EQ(outcome.sent, "during the flood");
  EXPECT_LT(outcome.growth, agentflood::memoryBound);
  EXPECT_GT(outcome.changes, 100000);
  // The flood ended on its second cursor: it is reported last, and stays so.
  ASSERT_EQ(outcome.changes % 2, 0);
  auto lastCursor = [&] {
    std::vector<Message> images = agent.core.receivedNamed("setCursorImage");
    return images.empty() ? std::string() : images.back().get("rect");
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(agentflood::copyWaitMs);
  while (lastCursor() != "0,0 to 24,20" && std::chrono::steady_clock::now() < deadline)
    agent.core.receive(100);
  auto quiet = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < quiet)
    agent.core.receive(100);
  EXPECT_EQ(lastCursor(), "0,0 to 24,20");
}

// Whether the process is in a poll() now: the agent waits so for an X reply (its loop selects).
bool waitingInPoll(pid_t pid) {
  std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  return syscall >> number && number == SYS_poll;
}

// A loaded machine may hold the agent while it waits for the reply to a round trip, during a
// flood: what the X server sent meanwhile is read as the wait goes on, through the queue's bound,
// not taken whole before the reply. Here the agent is held 4 s, six times, each while it waits
// for a reply, as another client switches the cursor as fast as it can (each switch an event, and
// an image the agent fetches), or rewrites a root property as fast as it can while a third one
// draws and the server core asks for every update (each an image the agent grabs).
TEST(AgentDesktop, AnAgentHeldWhileItWaitsForAReplyDuringAFloodStaysSmall) {
  if (testsupport::addressSanitizer)
    GTEST_SKIP() << "needs an agent built without AddressSanitizer";
  for (bool draw : {false, true}) {
    SCOPED_TRACE(draw ? "root property, updates" : "cursor");
    AgentDesktop agent;
    agent.start();
    testsupport::ChangeFlood flood(agent.xvfb.displayName());
    Cursor cursors[] = {testsupport::plainCursor(flood.display(), 16, 12),
                        testsupport::plainCursor(flood.display(), 24, 20)};
    Atom property = XInternAtom(flood.display(), "FLOOD", False);
    Display* drawer = agent.xvfb.client();
    GC gc = XCreateGC(drawer, DefaultRootWindow(drawer), 0, nullptr);
    long long before = testsupport::processMemory(agent.core.pid, "VmRSS");
    ASSERT_GT(before, 0);
    flood.start([&](Display* dpy, long i) {
      if (draw)
        XChangeProperty(dpy, DefaultRootWindow(dpy), property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&i), 1);
      else
        XDefineCursor(dpy, DefaultRootWindow(dpy), cursors[i % 2]);
    });
    // Drawing, an update asked for as soon as the last one came, as a viewer asks.
    long drawn = 0;
    bool asked = false;
    auto turn = [&] {
      if (draw && !asked) {
        XSetForeground(drawer, gc, ++drawn & 1 ? 0xffffff : 0);
        XFillRectangle(drawer, DefaultRootWindow(drawer), gc, 0, 0, 8, 8);
        XFlush(drawer);
        agent.core.send("fbUpdateRequest");
        asked = true;
      }
      std::optional<Message> msg = agent.core.receive(5);
      if (msg && msg->name == "fbUpdate")
        asked = false;
    };
    int held = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (held < 6 && std::chrono::steady_clock::now() < deadline) {
      turn();
      if (!waitingInPoll(agent.core.pid))
        continue;
      ASSERT_EQ(kill(agent.core.pid, SIGSTOP), 0);
      std::this_thread::sleep_for(std::chrono::seconds(4));
      ASSERT_EQ(kill(agent.core.pid, SIGCONT), 0);
      ++held;
      auto resumed = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() - resumed < std::chrono::milliseconds(300))
        turn();
    }
    EXPECT_EQ(held, 6);
    flood.stop();
    EXPECT_GT(flood.changes(), 100000);
    long long growth = testsupport::processMemory(agent.core.pid, "VmHWM") - before;
    RecordProperty(draw ? "agentGrowthKiBUpdates" : "agentGrowthKiBCursor",
                   std::to_string(growth >> 10));
    EXPECT_LT(growth, agentflood::memoryBound);
    XFreeGC(drawer, gc);
  }
}

// Each way of finding changes: trusted DAMAGE, polling, and the default on a server without DAMAGE.
TEST(AgentDesktop, DrawingByAnotherClientArrivesInSharedMemory) {
  struct Case {
    std::vector<std::string> disabledExtensions;
    std::vector<std::string> settings;
    const char* expectLog;
  } cases[] = {
      {{}, {"CaptureMethod=2"}, "Using damage extension"},
      {{}, {"CaptureMethod=1", "PollInterval=20"}, "Using polling"},
      {{"DAMAGE"}, {}, "Using polling"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expectLog);
    AgentDesktop agent(c.disabledExtensions, c.settings);
    agent.start();
    EXPECT_TRUE(agent.core.waitForLog(c.expectLog, longWait));
    agent.expectDrawingArrives(rfb::Rect(100, 50, 164, 114), 0xc03020);
    agent.expectDrawingArrives(rfb::Rect(600, 400, 640, 480), 0x3fcfdf);
  }
}

TEST(AgentDesktop, AScreenResizeBringsANewFramebuffer) {
  AgentDesktop agent({}, {}, 800, 600);
  agent.start();
  switchTo640x400(agent.xvfb);
  std::optional<Message> pb = agent.core.waitFor("setPixelBuffer", longWait);
  ASSERT_TRUE(pb);
  EXPECT_EQ(pb->get("rect"), "0,0 to 640,400");
  EXPECT_EQ(pb->num("newSegment"), 1);
  std::optional<Message> monitors = agent.core.waitFor("monitorsUpdated", longWait);
  ASSERT_TRUE(monitors);
  EXPECT_NE(monitors->get("monitor1").find("rect=0,0 to 640,400"), std::string::npos);

  agent.fb.setPixelBuffer(*pb);
  agent.expectDrawingArrives(rfb::Rect(600, 350, 640, 400), 0x00ff00);
}

TEST(AgentDesktop, MonitorSelection) {
  AgentDesktop agent;
  agent.start();
  ASSERT_TRUE(agent.core.waitFor("monitorsUpdated", longWait));

  // An output name in any case selects its CRTC.
  agent.core.send("setMonitor", coredouble::body::setMonitor("SCREEN"));
  std::optional<Message> monitors = agent.core.waitFor("monitorsUpdated", longWait);
  ASSERT_TRUE(monitors);
  EXPECT_EQ(monitors->get("activeMonitor"), "SCREEN");
  EXPECT_EQ(monitors->get("monitorParam"), "");

  // A name that matches nothing changes nothing.
  agent.core.send("setMonitor", coredouble::body::setMonitor("7"));
  EXPECT_TRUE(agent.core.waitForLog("Invalid monitor selection: Monitor named '7' not found", longWait));

  // The Monitor parameter wins over the selection and is clipped to the screen.
  agent.core.send("setParams", coredouble::body::setParams({{"Monitor", "400x300 at 500,100", 10}}));
  std::optional<Message> pb = agent.core.waitFor("setPixelBuffer", longWait);
  ASSERT_TRUE(pb);
  EXPECT_EQ(pb->get("rect"), "500,100 to 640,400");
  monitors = agent.core.waitFor("monitorsUpdated", longWait);
  ASSERT_TRUE(monitors);
  EXPECT_EQ(monitors->get("monitorParam"), "400x300 at 500,100");
  EXPECT_EQ(monitors->get("activeMonitor"), "400x300 at 500,100");

  // Pixels of a monitor's buffer come from its place on the screen.
  agent.fb.setPixelBuffer(*pb);
  agent.expectDrawingArrives(rfb::Rect(520, 120, 560, 160), 0x0000ff);
}

TEST(AgentDesktop, NoSegmentIsLeftBehind) {
  enum class End { channelClosed, sigterm, xServerKilled };
  for (End end : {End::channelClosed, End::sigterm, End::xServerKilled}) {
    SCOPED_TRACE(static_cast<int>(end));
    AgentDesktop agent;
    agent.start();
    int shmid = lastShmId(agent.core);
    ASSERT_GE(shmid, 0);
    EXPECT_TRUE(segmentExists(shmid));
    // The server core's own mapping goes first.
    agent.fb = coredouble::Framebuffer();
    switch (end) {
    case End::channelClosed:
      agent.core.closeChannel();
      EXPECT_EQ(agent.core.waitExit(longWait), 0);
      break;
    case End::sigterm:
      agent.core.signal(SIGTERM);
      EXPECT_EQ(agent.core.waitExit(longWait), 0);
      break;
    case End::xServerKilled:
      agent.xvfb.kill();
      EXPECT_TRUE(agent.core.waitExit(longWait));
      break;
    }
    // The X server lets go of its attachment when it has taken in the agent's end, which may
    // come a moment after the agent's exit.
    EXPECT_TRUE(testsupport::waitFor([&] { return !segmentExists(shmid); }, longWait));
    EXPECT_TRUE(markers(shmid).empty());
  }
}

// CaptureMethod 0: the damage test trusts DAMAGE that reported a drawing, and gives way to polling
// when pixels change behind the X server's back; either way the change reaches an update.
TEST(AgentDesktop, DamageTestJudgesDamageByRealChanges) {
  struct Case {
    bool drawn;  // by another client; otherwise written into the framebuffer file
    int broken;
    const char* verdictLog;
  } cases[] = {
      {true, 0, "Damage test: any 1 all 1 non full 1"},
      {false, 1, "Damage test: any 0 all 0 non full 0"},
  };
  // The test compares every 5 s and gives its verdict at the first change it sees.
  constexpr int verdictWait = 40000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verdictLog);
    testsupport::TempDir fbdir;
    testsupport::XvfbOptions o = AgentDesktop::options({}, 640, 480);
    o.fbdir = fbdir.path();
    AgentDesktop agent(o, {});
    agent.start();
    // Logged just before the test takes its first frame; the line reaches the channel after.
    ASSERT_TRUE(agent.core.waitForLog("Using damage extension", longWait));

    const rfb::Rect r(100, 50, 164, 114);
    const unsigned long colour = 0xc03020;
    if (c.drawn)
      Painter(agent.xvfb.client()).fill(r, colour);
    else
      testsupport::fillBehindTheServer(fbdir / "Xvfb_screen0", r, colour);

    auto logged = [&](const std::string& text) {
      for (const std::string& line : agent.core.logLines())
        if (line.find(text) != std::string::npos)
          return true;
      return false;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(verdictWait);
    while ((agent.core.receivedNamed("captureBroken").empty() || !logged(c.verdictLog)) &&
           std::chrono::steady_clock::now() < deadline)
      agent.core.receive(1000);
    std::vector<Message> verdicts = agent.core.receivedNamed("captureBroken");
    ASSERT_EQ(verdicts.size(), 1u);
    EXPECT_EQ(verdicts[0].num("broken"), c.broken);
    EXPECT_TRUE(logged(c.verdictLog));
    if (c.broken) {
      EXPECT_TRUE(agent.core.waitForLog("Using polling", longWait));
    }

    ASSERT_TRUE(agent.updateCovering(r));
    EXPECT_EQ(agent.fb.rgbAt(r.x1, r.y1), colour);
    EXPECT_EQ(agent.fb.rgbAt(r.x2 - 1, r.y2 - 1), colour);
  }
}

TEST(AgentDesktop, AnAgentRunAsRootReportsTheOwnerAndSetsDisplayModes) {
  AgentDesktop agent;
  std::optional<Message> supported = agent.core.waitFor("displayModesSupported", longWait);
  ASSERT_TRUE(supported);
  EXPECT_EQ(supported->num("supported"), 1);
  // Nobody runs a desktop on this display.
  std::optional<Message> owner = agent.core.waitFor("desktopUidChanged", longWait);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->num("uid"), 0xFFFFFFFFll);
  EXPECT_EQ(owner->get("xauthority"), "");

  agent.core.send("setDisplayMode", coredouble::body::setDisplayMode(320, 240));
  EXPECT_TRUE(rootBecomes(agent.xvfb.client(), 320, 240));
  // Beyond the largest size: refused, the screen stays as it is.
  agent.core.send("setDisplayMode", coredouble::body::setDisplayMode(1024, 768));
  agent.core.send("setDisplayMode", coredouble::body::setDisplayMode(640, 480));
  EXPECT_TRUE(rootBecomes(agent.xvfb.client(), 640, 480));

  for (const char* sizes : {"200x100", "300x200"})
    agent.core.send("setParams", coredouble::body::setParams({{"RandR", sizes, 10}}));
  ASSERT_TRUE(agent.core.waitFor("displayModesUpdated", longWait));
  agent.core.closeChannel();
  EXPECT_EQ(agent.core.waitExit(longWait), 0);
  EXPECT_EQ(agent.core.receivedNamed("displayModesUpdated").size(), 1u);
}

// Whether a log line containing text has arrived, earlier or within a long wait.
bool logged(coredouble::CoreDouble& core, const std::string& text) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(longWait);
  for (;;) {
    for (const std::string& line : core.logLines())
      if (line.find(text) != std::string::npos)
        return true;
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    core.receive(1000);
  }
}

// Clients of another account with more windows each than a walk reads of one client, at the
// bottom of the stack. One crowds out none of the desktop user's windows: the walk sees the
// whole display. Five fill a walk up to its overall bound, but after the desktop user's windows
// above them: the walk confirms the user's declaration either way, and no other uid is reported.
TEST(AgentDesktop, ClientsOfAnotherAccountWithThousandsOfWindowsDoNotTakeTheOwner) {
  constexpr uid_t desktopUser = 4322, otherUser = 4321;
  for (int connections : {1, 5}) {
    SCOPED_TRACE(connections);
    AgentDesktop agent;
    std::optional<Message> nobody = agent.core.waitFor("desktopUidChanged", longWait);
    ASSERT_TRUE(nobody);
    ASSERT_EQ(nobody->num("uid"), 0xFFFFFFFFll);
    std::string display = agent.xvfb.displayName();
    {
      // The children hold copies of the channel's descriptors: they end before it closes.
      testsupport::BackgroundChild flood(
          testsupport::windowsOfUser(otherUser, display, 10001, -1, connections));
      testsupport::BackgroundChild b1(testsupport::windowsOfUser(desktopUser, display, 0));
      testsupport::BackgroundChild b2(testsupport::windowsOfUser(desktopUser, display, 0));
      ASSERT_EQ(flood.result + b1.result + b2.result, "readyreadyready");
      // The declaration, last, starts the check.
      testsupport::BackgroundChild b3(
          testsupport::windowsOfUser(desktopUser, display, 0, desktopUser));
      ASSERT_EQ(b3.result, "ready");
      // Five connections fill a walk to its bound: on a loaded machine, or in a slower build, the
      // walk their windows asked for runs long and may spend the budget, so the look the
      // declaration asks for waits for that walk's end and then for the budget, up to a minute.
      std::optional<Message> owner =
          agent.core.waitFor("desktopUidChanged", connections == 1 ? longWait : 180000);
      ASSERT_TRUE(owner);
      EXPECT_EQ(owner->num("uid"), static_cast<long long>(desktopUser));
      EXPECT_EQ(agent.core.receivedNamed("desktopUidChanged").size(), 2u);
    }
    agent.core.closeChannel();
    EXPECT_EQ(agent.core.waitExit(longWait), 0);
  }
}

// A session's window manager sets its root properties.
void sessionChange(Display* dpy) {
  long value = 1;
  XChangeProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_SUPPORTED", False), XA_ATOM,
                  32, PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
  XSync(dpy, False);
}

// A walk cut short by five crowded connections of another account sees a window of the user
// reported before and, once the next user has logged in, that user's window too: the user before
// is not kept, nor its XAUTHORITY.
TEST(AgentDesktop, AWalkCutShortDoesNotKeepTheUserBeforeBesideTheNextUsersWindows) {
  constexpr uid_t userBefore = 4321, nextUser = 4322, crowdUser = 4323;
  AgentDesktop agent;
  std::string display = agent.xvfb.displayName();
  ASSERT_TRUE(agent.core.waitFor("desktopUidChanged", longWait));
  testsupport::BackgroundChild before1(testsupport::windowsOfUser(userBefore, display, 0));
  testsupport::BackgroundChild before2(testsupport::windowsOfUser(userBefore, display, 0));
  ASSERT_EQ(before1.result + before2.result, "readyready");
  Display* dpy = agent.xvfb.client();
  sessionChange(dpy);
  std::optional<Message> owner = agent.core.waitFor("desktopUidChanged", longWait);
  ASSERT_TRUE(owner);
  ASSERT_EQ(owner->num("uid"), static_cast<long long>(userBefore));
  {
    testsupport::BackgroundChild crowd(
        testsupport::windowsOfUser(crowdUser, display, 10001, -1, 5));
    testsupport::BackgroundChild next(testsupport::windowsOfUser(nextUser, display, 0));
    ASSERT_EQ(crowd.result + next.result, "readyready");
    sessionChange(dpy);
    // After a walk of 50000 windows.
    owner = agent.core.waitFor("desktopUidChanged", 3 * longWait);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->num("uid"), 0xFFFFFFFFll);
    EXPECT_EQ(owner->get("xauthority"), "");
  }
  agent.core.closeChannel();
  EXPECT_EQ(agent.core.waitExit(longWait), 0);
}

// Whether uid is reported as the desktop's owner within ms.
bool ownerReported(CoreDouble& core, uid_t uid, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    std::optional<Message> owner = core.waitFor("desktopUidChanged", static_cast<int>(left.count()));
    if (owner && owner->num("uid") == static_cast<long long>(uid))
      return true;
  }
}

// A desktop process of account uid with XAUTHORITY in its environment, as the agent reads it in
// /proc: a child that makes its window (announcing itself) as that user, then becomes a program
// with that environment, keeping its connection to the X server and with it the window.
class DesktopProcess {
public:
  DesktopProcess(uid_t uid, const std::string& xauthority) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    std::string env = "XAUTHORITY=" + xauthority;
    pid = fork();
    if (pid == 0) {
      close(ready[0]);
      if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
          setresuid(uid, uid, uid) != 0)
        _exit(126);
      Display* dpy = XOpenDisplay(nullptr);
      if (!dpy)
        _exit(125);
      Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 10, 10, 0, 0, 0);
      long self = getpid();
      XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32,
                      PropModeReplace, reinterpret_cast<unsigned char*>(&self), 1);
      XSync(dpy, False);
      fcntl(ConnectionNumber(dpy), F_SETFD, 0);
      char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
      char* envp[] = {env.data(), nullptr};
      if (write(ready[1], "r", 1) == 1)
        execve("/bin/sleep", argv, envp);
      _exit(127);
    }
    close(ready[1]);
    char byte = 0;
    bool ok = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!ok)
      throw std::runtime_error("the desktop process did not start");
  }
  ~DesktopProcess() { end(); }
  DesktopProcess(const DesktopProcess&) = delete;
  DesktopProcess& operator=(const DesktopProcess&) = delete;

  // The process and with it the window end.
  void end() {
    if (pid <= 0)
      return;
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }

  pid_t pid = -1;
};

// A change of user beside three connections of another account with 10001 windows each: the
// walks of such a display are cheap enough that the ones the login asks for fit in the budget
// right after the walks that found the users before, and the next user is reported with its
// XAUTHORITY within seconds of the login.
TEST(AgentDesktop, AChangeOfUserBesideThirtyThousandWindowsIsReportedWithinSeconds) {
  constexpr uid_t userBefore = 4321, nextUser = 4322, crowdUser = 4323;
  testsupport::TempDir dir;
  chmod(dir.path().c_str(), 0755);
  auto xauthOf = [&](const std::string& name, uid_t uid) {
    std::string path = dir.write(name, "");
    if (chown(path.c_str(), uid, uid) != 0)
      throw std::runtime_error("chown");
    return path;
  };
  std::string xauthBefore = xauthOf("before", userBefore), xauthNext = xauthOf("next", nextUser);
  AgentDesktop agent;
  std::string display = agent.xvfb.displayName();
  ASSERT_TRUE(agent.core.waitFor("desktopUidChanged", longWait));
  testsupport::BackgroundChild crowd(
      testsupport::windowsOfUser(crowdUser, display, 10001, -1, 3));
  ASSERT_EQ(crowd.result, "ready");
  Display* dpy = agent.xvfb.client();
  // The last report within ms, of uid with xauthority (any when null).
  auto reported = [&](uid_t uid, const char* xauthority, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      agent.core.receive(100);
      std::vector<Message> owners = agent.core.receivedNamed("desktopUidChanged");
      if (!owners.empty() && owners.back().num("uid") == static_cast<long long>(uid) &&
          (!xauthority || owners.back().get("xauthority") == xauthority))
        return true;
    }
    return false;
  };
  // The crowd's process announces itself: while nobody else does, its user is the owner. Each
  // look at the display walks the crowd's windows, and the walks of the last minute count.
  ASSERT_TRUE(reported(crowdUser, nullptr, 3 * longWait));
  // Two desktop processes a user: more than the crowd's one.
  auto before1 = std::make_unique<DesktopProcess>(userBefore, xauthBefore);
  auto before2 = std::make_unique<DesktopProcess>(userBefore, xauthBefore);
  sessionChange(dpy);
  ASSERT_TRUE(reported(userBefore, xauthBefore.c_str(), 3 * longWait));

  // The login: the user before's desktop process ends, the next user's starts and its window
  // manager sets the session's root properties.
  auto login = std::chrono::steady_clock::now();
  before1.reset();
  before2.reset();
  DesktopProcess next1(nextUser, xauthNext), next2(nextUser, xauthNext);
  sessionChange(dpy);
  EXPECT_TRUE(reported(nextUser, xauthNext.c_str(), 8000));
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - login);
  RecordProperty("reported_after_ms", std::to_string(elapsed.count()));
  next1.end();
  next2.end();
  crowd.kill();
  agent.core.closeChannel();
  EXPECT_EQ(agent.core.waitExit(longWait), 0);
}

// Another client changes a root property as fast as it can: one nothing weighs, one a starting
// session sets, or the declaration itself (a new value each time), while the agent is held now and
// then as a loaded machine holds it (a fifth of a second, or 3 s): the X server keeps what it sends
// meanwhile, and the flood goes on. The agent does not take the flood into its memory, and a
// declaration made during the flood (of the declaration: right after it) is taken within seconds.
TEST(AgentDesktop, AFloodOfRootPropertyChangesKeepsTheAgentSmallAndADeclarationIsTaken) {
  if (testsupport::addressSanitizer)
    GTEST_SKIP() << "needs an agent built without AddressSanitizer";
  // The vote goes to the user with two desktop windows; the declaration names the other.
  constexpr uid_t votedUser = 4321, declaredUser = 4322;
  struct Case {
    const char* property;
    int holdMs;
    // The agent's growth at most: far below what queueing the flood costs (gigabytes). See the
    // clipboard's flood test for what a short hold costs.
    long long growth;
  };
  const Case cases[] = {{"FLOOD", 200, 300LL << 20},
                        {"_NET_SUPPORTED", 200, 300LL << 20},
                        {"QIV_DESKTOP_UID", 200, 300LL << 20},
                        {"FLOOD", 3000, 64LL << 20},
                        {"_NET_SUPPORTED", 3000, 64LL << 20}};
  for (const Case& c : cases) {
    const char* property = c.property;
    SCOPED_TRACE(std::string(property) + " held " + std::to_string(c.holdMs) + " ms");
    AgentDesktop agent;
    std::string display = agent.xvfb.displayName();
    ASSERT_TRUE(agent.core.waitFor("desktopUidChanged", longWait));
    testsupport::BackgroundChild voted1(testsupport::windowsOfUser(votedUser, display, 0));
    testsupport::BackgroundChild voted2(testsupport::windowsOfUser(votedUser, display, 0));
    testsupport::BackgroundChild declared(testsupport::windowsOfUser(declaredUser, display, 0));
    ASSERT_EQ(voted1.result + voted2.result + declared.result, "readyreadyready");
    Display* dpy = agent.xvfb.client();
    // The session's window manager sets its root properties.
    long supported = 1;
    XChangeProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_SUPPORTED", False), XA_ATOM,
                    32, PropModeReplace, reinterpret_cast<unsigned char*>(&supported), 1);
    XSync(dpy, False);
    auto reported = [&](uid_t uid, int ms) { return ownerReported(agent.core, uid, ms); };
    ASSERT_TRUE(reported(votedUser, longWait));
    long long before = testsupport::processMemory(agent.core.pid, "VmRSS");
    ASSERT_GT(before, 0);
    auto declare = [&] {
      long value = declaredUser;
      XChangeProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "QIV_DESKTOP_UID", False),
                      XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&value),
                      1);
      XSync(dpy, False);
    };
    const bool floodsTheDeclaration = std::string(property) == "QIV_DESKTOP_UID";
    {
      testsupport::RootFlood flood(display, property);
      agent.core.receive(1000);
      ASSERT_EQ(kill(agent.core.pid, SIGSTOP), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(c.holdMs));
      ASSERT_EQ(kill(agent.core.pid, SIGCONT), 0);
      agent.core.receive(2000);
      if (!floodsTheDeclaration) {
        declare();
        EXPECT_TRUE(reported(declaredUser, 10000));
      }
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
      while (std::chrono::steady_clock::now() < end)
        agent.core.receive(500);
      flood.stop();
      EXPECT_GT(flood.changes(), 100000);
    }
    if (floodsTheDeclaration) {
      declare();
      // Walks may have spent the budget during the flood: the look then waits for it, up to a
      // minute.
      EXPECT_TRUE(reported(declaredUser, 70000));
    }
    EXPECT_LT(testsupport::processMemory(agent.core.pid, "VmHWM") - before, c.growth);
    agent.core.closeChannel();
    EXPECT_EQ(agent.core.waitExit(longWait), 0);
  }
}

// Another client, in a thread of its own, makes top-level windows and destroys them, or maps and
// unmaps one window, as fast as it can.
class WindowFlood {
public:
  WindowFlood(const std::string& displayName, bool mapOnly)
      : display(XOpenDisplay(displayName.c_str())) {
    if (!display)
      throw std::runtime_error("cannot open " + displayName);
    thread = std::thread([this, mapOnly] { run(mapOnly); });
  }
  ~WindowFlood() {
    stop();
    XCloseDisplay(display);
  }
  WindowFlood(const WindowFlood&) = delete;
  WindowFlood& operator=(const WindowFlood&) = delete;

  void stop() {
    stopping = true;
    if (thread.joinable())
      thread.join();
  }
  long changes() const { return done; }

private:
  void run(bool mapOnly) {
    Window root = DefaultRootWindow(display);
    Window one = XCreateSimpleWindow(display, root, 0, 0, 10, 10, 0, 0, 0);
    while (!stopping) {
      const int batch = 500;
      for (int i = 0; i < batch; ++i) {
        if (mapOnly) {
          XMapWindow(display, one);
          XUnmapWindow(display, one);
        } else {
          XDestroyWindow(display, XCreateSimpleWindow(display, root, 0, 0, 10, 10, 0, 0, 0));
        }
      }
      XSync(display, False);
      done += batch;
    }
  }

  Display* display;
  std::atomic<bool> stopping{false};
  std::atomic<long> done{0};
  std::thread thread;
};

// While nobody is found, another client makes and destroys top-level windows, or maps and unmaps
// one, as fast as it can for 30 s: the agent grows by less than 64 MB, and a login made during
// the flood is reported within 10 s.
TEST(AgentDesktop, WhileNobodyIsFoundAFloodOfWindowsKeepsTheAgentSmallAndALoginIsSeen) {
  constexpr uid_t user = 4321;
  for (bool mapOnly : {false, true}) {
    SCOPED_TRACE(mapOnly ? "mapped and unmapped" : "created and destroyed");
    AgentDesktop agent;
    std::string display = agent.xvfb.displayName();
    std::optional<Message> nobody = agent.core.waitFor("desktopUidChanged", longWait);
    ASSERT_TRUE(nobody);
    ASSERT_EQ(nobody->num("uid"), 0xFFFFFFFFll);
    long long before = testsupport::processMemory(agent.core.pid, "VmRSS");
    ASSERT_GT(before, 0);
    {
      WindowFlood flood(display, mapOnly);
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      auto login = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (std::chrono::steady_clock::now() < login)
        agent.core.receive(500);
      testsupport::BackgroundChild session(testsupport::windowsOfUser(user, display, 0));
      ASSERT_EQ(session.result, "ready");
      EXPECT_TRUE(ownerReported(agent.core, user, 10000));
      while (std::chrono::steady_clock::now() < end)
        agent.core.receive(500);
      flood.stop();
      EXPECT_GT(flood.changes(), 100000);
      EXPECT_LT(testsupport::processMemory(agent.core.pid, "VmHWM") - before, 64LL << 20);
    }
    agent.core.closeChannel();
    EXPECT_EQ(agent.core.waitExit(longWait), 0);
  }
}

// The rect of the next "setPixelBuffer", empty when none came.
std::string nextBufferRect(AgentDesktop& agent) {
  std::optional<Message> pb = agent.core.waitFor("setPixelBuffer", longWait);
  return pb ? pb->get("rect") : "";
}

// Asks for an update and waits for it.
std::optional<Message> requestUpdate(AgentDesktop& agent) {
  agent.core.send("fbUpdateRequest");
  return agent.core.waitFor("fbUpdate", longWait);
}

void setMonitor(AgentDesktop& agent, const std::string& value) {
  agent.core.send("setParams", coredouble::body::setParams({{"Monitor", value, 10}}));
}

// Every pixel the update names, the sources of its copies included, lies inside rect.
testing::AssertionResult namesOnlyPixelsOf(const Message& update, const rfb::Rect& rect) {
  rfb::Point delta(static_cast<int>(update.num("dx")), static_cast<int>(update.num("dy")));
  std::vector<rfb::Rect> named = coredouble::parseBoxes(update.get("changed"));
  for (const rfb::Rect& box : coredouble::parseBoxes(update.get("copied"))) {
    named.push_back(box);
    named.push_back(box.translated(rfb::Point(-delta.x, -delta.y)));
  }
  for (const rfb::Rect& box : named)
    if (!rect.encloses(box))
      return testing::AssertionFailure() << update.describe();
  return testing::AssertionSuccess();
}

// Under polling the whole buffer is marked changed again and again while no update is asked
// for; after a rebuild the next update still names only pixels of the new buffer.
TEST(AgentDesktop, AfterARebuildUpdatesStayInsideTheNewBuffer) {
  struct Case {
    const char* name;
    std::function<void(AgentDesktop&)> rebuild;
    rfb::Rect rect;
  } cases[] = {
      {"resize",
       [](AgentDesktop& a) {
         a.core.send("setDisplayMode", coredouble::body::setDisplayMode(320, 240));
       },
       rfb::Rect(0, 0, 320, 240)},
      {"monitor", [](AgentDesktop& a) { setMonitor(a, "200x100 at 10,10"); },
       rfb::Rect(10, 10, 210, 110)},
      {"stop and start with a smaller monitor",
       [](AgentDesktop& a) {
         a.core.send("stop");
         setMonitor(a, "200x100 at 10,10");
         a.core.send("start");
       },
       rfb::Rect(10, 10, 210, 110)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentDesktop agent(std::vector<std::string>{}, {"CaptureMethod=1", "PollInterval=1"});
    agent.start();
    ASSERT_TRUE(requestUpdate(agent));
    c.rebuild(agent);
    char rect[rfb::Rect::TextSize];
    ASSERT_EQ(nextBufferRect(agent), c.rect.print(rect));
    std::optional<Message> update = requestUpdate(agent);
    ASSERT_TRUE(update);
    EXPECT_TRUE(namesOnlyPixelsOf(*update, c.rect));
  }
}

// Screen resources refused by RANDR at a rebuild under a running damage test and at the start:
// the monitors count as the whole screen, the desktop keeps serving, and the damage test goes on
// over the new buffer.
TEST(AgentDesktop, RefusedScreenResourcesCountAsTheWholeScreen) {
  testsupport::TempDir dir;
  std::string flag = dir / "refuse";
  testsupport::SavedEnv savedPath("LD_LIBRARY_PATH");
  testsupport::SavedEnv savedFlag("QIV_NULL_RESOURCES_FILE");
  setenv("LD_LIBRARY_PATH", QIV_NULL_RANDR_DIR, 1);
  setenv("QIV_NULL_RESOURCES_FILE", flag.c_str(), 1);
  auto wholeScreen = [](const std::optional<Message>& monitors) {
    return monitors && monitors->describe().rfind("monitorsUpdated count=1 monitor1=\"primary=1 "
                                                  "flagA=0 flagB=1 depth=24 rect=0,0 to 640,480 ",
                                                  0) == 0;
  };

  for (bool refusedAtStart : {false, true}) {
    SCOPED_TRACE(refusedAtStart ? "refused at the start" : "refused at a rebuild");
    if (refusedAtStart)
      dir.write("refuse", "");
    AgentDesktop agent(std::vector<std::string>{}, {"CaptureMethod=0"});
    agent.start();
    EXPECT_TRUE(wholeScreen(agent.core.waitFor("monitorsUpdated", longWait)));
    if (!refusedAtStart) {
      dir.write("refuse", "");
      setMonitor(agent, "200x100 at 10,10");
      EXPECT_EQ(nextBufferRect(agent), "10,10 to 210,110");
      EXPECT_TRUE(wholeScreen(agent.core.waitFor("monitorsUpdated", longWait)));

      // The restarted test compares its buffer at its next cycle and judges the drawing.
      Painter(agent.xvfb.client()).fill(rfb::Rect(20, 20, 50, 50), 0xc03020);
      EXPECT_TRUE(agent.core.waitForLog("Damage test: any 1 all 1", 40000));
    }
    EXPECT_TRUE(logged(agent.core, "No RANDR screen resources"));
    EXPECT_TRUE(agent.core.receivedNamed("desktopFailure").empty());
    agent.core.closeChannel();
    EXPECT_EQ(agent.core.waitExit(longWait), 0);
    unlink(flag.c_str());
  }
}

// X-Resource is optional: where its library is as good as missing (a stand-in without any
// function, and every symbol bound at load), the agent still starts, captures and reports that it
// knows no owner.
TEST(AgentDesktop, WithoutTheXResourceLibraryTheAgentRunsAndKnowsNoOwner) {
  testsupport::SavedEnv libraryPath("LD_LIBRARY_PATH"), bindNow("LD_BIND_NOW");
  setenv("LD_LIBRARY_PATH", QIV_TESTLIBS "/noxres", 1);
  setenv("LD_BIND_NOW", "1", 1);
  AgentDesktop agent;
  std::optional<Message> owner = agent.core.waitFor("desktopUidChanged", longWait);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->num("uid"), 0xFFFFFFFFll);
  // Logged before the report, though it may travel after it.
  std::vector<std::string> lines = agent.core.logLines();
  if (std::none_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("X-Resource 1.2 not present") != std::string::npos;
      })) {
    EXPECT_TRUE(agent.core.waitForLog("X-Resource 1.2 not present", longWait));
  }
  agent.start();
  agent.core.closeChannel();
  EXPECT_EQ(agent.core.waitExit(longWait), 0);
}

} // namespace
