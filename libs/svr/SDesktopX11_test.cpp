// gtest before any X header: Xlib's None and Bool macros break it.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/io/FdSelectManager.h"
#include "base/plat/Exception.h"
#include "base/plat/unix/SharedMem.h"
#include "base/rdr/MemInStream.h"
#include "base/rdr/MemOutStream.h"
#include "base/rfb/Cursor.h"
#include "base/rfb/UpdateTracker.h"
#include "libs/svr/SDesktopX11.h"
#include "libs/svr/SServer.h"
#include "testsupport/AppTempDir.h"
#include "testsupport/LogCapture.h"
#include "testsupport/ParamOverride.h"
#include "testsupport/PlainCursor.h"
#include "testsupport/ToolkitDisplay.h"
#include "testsupport/WaitFor.h"

namespace {

using rfb::Rect;

// Records what the desktop reports, and maps each framebuffer's segment as the server core would.
class RecordingServer : public svr::SServer {
public:
  void setPixelBuffer(rfb::PixelBuffer* pb) override {
    buffers.push_back(pb);
    if (!pb)
      return;
    rdr::MemOutStream out;
    pb->getSharedMem()->writeDescriptor(out);
    rdr::MemInStream in(out.data(), static_cast<int>(out.length()));
    segment = plat::SharedMem::readDescriptor(in);
    if (failGrabs)
      throw plat::Exception("grab failed");
    pb->grabAll();
  }
  void setColourMapEntries(int, int) override {}
  void serverCutText(int, const char*) override {}
  void bell() override {}
  bool updateRequested() override { return true; }
  void desktopFailure(const plat::Exception& e) override { failures.push_back(e.message); }
  void closeClients(const svr::FailureReason&) override {}
  void fbUpdate(rfb::UpdateInfo& info) override { updates.push_back(info.changed); }
  void setCursorImage(const rfb::Cursor* cursor) override {
    cursors.push_back(cursor && dynamic_cast<const rfb::ArrowCursor*>(cursor) ? "arrow" : "image");
    cursorRects.push_back(cursor ? cursor->getRect() : Rect());
  }
  void setCursorPos(const rfb::Point&) override {}
  void setBlankRegion(const rfb::Region&) override {}

  std::vector<rfb::PixelBuffer*> buffers;
  std::unique_ptr<plat::SharedMem> segment;
  std::vector<std::string> failures;
  std::vector<rfb::Region> updates;
  std::vector<std::string> cursors;
  std::vector<Rect> cursorRects;
  bool failGrabs = false;
};

class RecordingOwner : public svr::SDesktopX11::Callback {
public:
  void monitorsUpdated(const std::vector<svr::MonitorRecord>& records, const char*,
                       const char* activeMonitor) override {
    layouts.push_back(records.size());
    active.push_back(activeMonitor ? activeMonitor : "");
  }
  void clientCutText(int, const char*) override {}

  std::vector<size_t> layouts;
  std::vector<std::string> active;
};

class SDesktopX11Test : public testing::Test {
protected:
  // Timers and X events for limitMs, or until done holds.
  bool pump(const std::function<bool()>& done, int limitMs = testsupport::waitLimitMs) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit)
        return false;
      tx::processXEvents();
      manager.processEvents(10);
    }
    return true;
  }

  testsupport::AppTempDir tempDir;
  testsupport::Xvfb& server = testsupport::toolkitDisplay();
  io::FdSelectManager manager{false};
  RecordingServer recorder;
  RecordingOwner owner;
};

TEST_F(SDesktopX11Test, StopBlanksTheSegmentAndLetsTheServerGoOfTheBufferFirst) {
  Display* client = server.client();
  XSetWindowBackground(client, DefaultRootWindow(client), 0xabcdef);
  XClearWindow(client, DefaultRootWindow(client));
  XSync(client, False);

  svr::SDesktopX11 desktop(&owner);
  desktop.start(&recorder);
  ASSERT_EQ(recorder.buffers.size(), 1u);
  ASSERT_NE(recorder.buffers[0], nullptr);
  EXPECT_EQ(recorder.buffers[0]->getRect(), desktop.getRect());
  const uint32_t* pixels = static_cast<const uint32_t*>(recorder.segment->data);
  EXPECT_EQ(pixels[0] & 0xffffff, 0xabcdefu);
  EXPECT_EQ(owner.layouts, std::vector<size_t>{1});

  desktop.stop();
  ASSERT_EQ(recorder.buffers.size(), 2u);
  EXPECT_EQ(recorder.buffers[1], nullptr);
  EXPECT_EQ(pixels[0], 0u);
}

TEST_F(SDesktopX11Test, ABurstOfRootConfigureNotifiesRebuildsTheBufferOnce) {
  svr::SDesktopX11 desktop(&owner);
  desktop.start(&recorder);
  // The selection of root events reaches the server before the events are sent.
  XSync(tx::dpy, False);
  Display* client = server.client();
  XEvent ev = {};
  ev.xconfigure.type = ConfigureNotify;
  ev.xconfigure.event = ev.xconfigure.window = DefaultRootWindow(client);
  ev.xconfigure.width = 1920;
  ev.xconfigure.height = 1080;
  for (int i = 0; i < 5; ++i)
    XSendEvent(client, DefaultRootWindow(client), False, StructureNotifyMask, &ev);
  XSync(client, False);
  ASSERT_TRUE(pump([&] { return recorder.buffers.size() == 2; }));
  // Nothing more follows the one rebuild.
  pump([] { return false; }, 700);
  EXPECT_EQ(recorder.buffers.size(), 2u);
  EXPECT_NE(recorder.buffers[1], nullptr);
  EXPECT_EQ(owner.layouts.size(), 2u);
  desktop.stop();
}

TEST_F(SDesktopX11Test, WithoutXFixesTheArrowAndPollingEvenWhenDamageIsForced) {
  testsupport::LogRouting routing("SDesktopX11:testlog:100");
  testsupport::ParamOverride noXFixes("UseXFixes", "0");
  testsupport::ParamOverride forced("CaptureMethod", "2");
  testsupport::ParamOverride often("PollInterval", "10");
  svr::SDesktopX11 desktop(&owner);
  desktop.start(&recorder);
  EXPECT_EQ(recorder.cursors, std::vector<std::string>{"arrow"});
  std::vector<std::string> lines = testsupport::testLog().linesOf("SDesktopX11");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "30|XFixes disabled / not present - unable to track cursor changes"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "100|Using polling"), lines.end());
  // Every poll marks the whole screen changed.
  desktop.framebufferUpdateRequest();
  ASSERT_TRUE(pump([&] { return !recorder.updates.empty(); }));
  EXPECT_EQ(recorder.updates[0], rfb::Region(desktop.getRect()));
  desktop.stop();
}

// A rebuild that fails leaves nothing pointing at the old buffer: the server connection is told
// there is none, no update is attempted, and the next rebuild serves again.
TEST_F(SDesktopX11Test, AFailedRebuildLeavesNoBufferBehind) {
  // Plain images over POSIX segments, whose creation a file-size limit makes fail.
  testsupport::ParamOverride noShm("_UseXShm", "0");
  testsupport::ParamOverride polled("CaptureMethod", "1");
  svr::SDesktopX11 desktop(&owner);
  desktop.start(&recorder);
  ASSERT_EQ(recorder.buffers.size(), 1u);

  struct rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &small);
  {
    testsupport::ParamOverride monitor("Monitor", "200x100 at 10,10");
    setrlimit(RLIMIT_FSIZE, &saved);
  }
  signal(SIGXFSZ, oldHandler);
  ASSERT_EQ(recorder.failures.size(), 1u);
  ASSERT_EQ(recorder.buffers.size(), 2u);
  EXPECT_EQ(recorder.buffers[1], nullptr);

  // Polls and requests find no buffer and send nothing.
  desktop.framebufferUpdateRequest();
  pump([] { return false; }, 300);
  EXPECT_TRUE(recorder.updates.empty());

  // The next rebuild succeeds.
  desktop.selectMonitor("1");
  ASSERT_EQ(recorder.buffers.size(), 3u);
  ASSERT_NE(recorder.buffers[2], nullptr);
  EXPECT_EQ(recorder.buffers[2]->getRect(), desktop.getRect());
  desktop.framebufferUpdateRequest();
  ASSERT_TRUE(pump([&] { return !recorder.updates.empty(); }));
  desktop.stop();
}

// A start that fails after the server connection took the buffer leaves the desktop stopped: the
// connection is told there is no buffer, and nothing calls it later (it may be gone by then).
TEST_F(SDesktopX11Test, AFailedStartLeavesNothingPointingAtTheServer) {
  recorder.failGrabs = true;
  auto desktop = std::make_unique<svr::SDesktopX11>(&owner);
  EXPECT_THROW(desktop->start(&recorder), plat::Exception);
  ASSERT_EQ(recorder.buffers.size(), 2u);
  EXPECT_EQ(recorder.buffers[1], nullptr);
  desktop.reset();
  EXPECT_EQ(recorder.buffers.size(), 2u);
}

TEST_F(SDesktopX11Test, MonitorChoices) {
  svr::SDesktopX11 desktop(&owner);
  desktop.start(&recorder);
  // The output's name in any case; then the same again, which rebuilds nothing.
  desktop.selectMonitor("Screen");
  desktop.selectMonitor("Screen");
  EXPECT_EQ(owner.active, (std::vector<std::string>{"", "Screen"}));
  // A name that matches no monitor changes nothing.
  desktop.selectMonitor("2");
  EXPECT_EQ(owner.active.size(), 2u);

  EXPECT_EQ(desktop.monitorRect("100x50 at 10,20"), Rect(10, 20, 110, 70));
  // A rectangle reaches no further than the screen; one beside it stands for no monitor.
  EXPECT_EQ(desktop.monitorRect("1000x1000 at 1800,900"), Rect(1800, 900, 1920, 1080));
  EXPECT_TRUE(desktop.monitorRect("100x100 at 1920,0").isEmpty());
  EXPECT_EQ(desktop.monitorRect("1"), desktop.getRect());
  EXPECT_TRUE(desktop.monitorRect("3").isEmpty());

  // A new start forgets the selection.
  desktop.stop();
  desktop.start(&recorder);
  ASSERT_FALSE(owner.active.empty());
  EXPECT_EQ(owner.active.back(), "");
  desktop.stop();
}

// Another client switches the displayed cursor hundreds of times before the desktop reads its
// events: handling them asks the X server nothing, and the next turn of the loop takes the image
// once, that of the cursor displayed last. A switch is not lost in a flood of other events.
TEST_F(SDesktopX11Test, ACursorSwitchedManyTimesIsTakenOncePerTurnOnTheLatestCursor) {
  svr::SDesktopX11 desktop(&owner);
  desktop.start(&recorder);
  Display* client = server.client();
  // The pointer rests on a window of the test's own, whose cursor is the displayed one.
  XSetWindowAttributes attributes = {};
  attributes.override_redirect = True;
  Window window = XCreateWindow(client, DefaultRootWindow(client), 0, 0, 64, 64, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
  XMapRaised(client, window);
  XWarpPointer(client, None, window, 0, 0, 0, 0, 10, 10);
  Cursor small = testsupport::plainCursor(client, 16, 12), large = testsupport::plainCursor(client, 24, 20);
  XDefineCursor(client, window, small);
  XSync(client, False);
  XSync(tx::dpy, False);
  ASSERT_TRUE(pump([&] { return !recorder.cursorRects.empty() &&
                                recorder.cursorRects.back() == Rect(0, 0, 16, 12); }));
  size_t sent = recorder.cursorRects.size();

  for (int i = 0; i < 500; ++i)
    XDefineCursor(client, window, i % 2 ? large : small);
  XSync(client, False);
  XSync(tx::dpy, False);
  ASSERT_GE(XQLength(tx::dpy), 400);
  unsigned long requests = NextRequest(tx::dpy);
  while (tx::processXEvents()) {
  }
  EXPECT_LT(NextRequest(tx::dpy) - requests, 10u);
  manager.processEvents(0);
  ASSERT_EQ(recorder.cursorRects.size(), sent + 1);
  EXPECT_EQ(recorder.cursorRects.back(), Rect(0, 0, 24, 20));

  // A single change still arrives.
  XDefineCursor(client, window, small);
  XSync(client, False);
  ASSERT_TRUE(pump([&] { return recorder.cursorRects.back() == Rect(0, 0, 16, 12); }));

  // A change read while Xlib's queue is full (of root events that nothing keeps) is not lost.
  XEvent configure = {};
  configure.xconfigure.type = ConfigureNotify;
  configure.xconfigure.event = configure.xconfigure.window = DefaultRootWindow(client);
  configure.xconfigure.width = 1920;
  configure.xconfigure.height = 1080;
  for (int i = 0; i < tx::maxQueuedEvents + 1000; ++i)
    XSendEvent(client, DefaultRootWindow(client), False, StructureNotifyMask, &configure);
  XDefineCursor(client, window, large);
  XSync(client, False);
  XSync(tx::dpy, False);
  ASSERT_TRUE(tx::eventQueueFull());
  ASSERT_TRUE(pump([&] { return recorder.cursorRects.back() == Rect(0, 0, 24, 20); }));

  desktop.stop();
  XDestroyWindow(client, window);
  XFreeCursor(client, small);
  XFreeCursor(client, large);
  XSync(client, False);
}

} // namespace
