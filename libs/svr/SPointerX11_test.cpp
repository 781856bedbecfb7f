// gtest before any X header: Xlib's None and Bool macros break it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <X11/Xlib.h>

#include "base/io/FdSelectManager.h"
#include "libs/svr/SPointerX11.h"
#include "testsupport/EventLoop.h"
#include "testsupport/ParamOverride.h"
#include "testsupport/PointerWatcher.h"
#include "testsupport/ToolkitDisplay.h"
#include "uilibs/tx/XEventDispatch.h"

namespace {

using rfb::Point;

class Reports : public svr::SPointerX11Callback {
public:
  void cursorPosChanged(const Point& p) override {
    seen.push_back("pos " + std::to_string(p.x) + "," + std::to_string(p.y));
  }
  void localInput() override { seen.push_back("local"); }

  std::vector<std::string> seen;
};

// Sets the server's pointer map for the test and puts the old one back; the toolkit learns of
// both changes as the agent does, from MappingNotify.
class PointerMap {
public:
  PointerMap(Display* client_, std::vector<unsigned char> map) : client(client_) {
    old.resize(256);
    old.resize(static_cast<size_t>(XGetPointerMapping(client, old.data(), 256)));
    // Buttons the test leaves out keep their own numbers.
    for (size_t i = map.size(); i < old.size(); ++i)
      map.push_back(static_cast<unsigned char>(i + 1));
    set(map);
  }
  ~PointerMap() { set(old); }
  PointerMap(const PointerMap&) = delete;
  PointerMap& operator=(const PointerMap&) = delete;

private:
  void set(std::vector<unsigned char>& map) {
    EXPECT_EQ(XSetPointerMapping(client, map.data(), static_cast<int>(map.size())), MappingSuccess);
    XSync(client, False);
    XSync(tx::dpy, False);
    tx::processXEvents();
  }

  Display* client;
  std::vector<unsigned char> old;
};

class SPointerX11Test : public testing::Test {
protected:
  // What the watching client saw of one event.
  std::string inject(Point p, int mask, bool relative = false) {
    pointer.pointerEvent(p, mask, relative);
    XSync(tx::dpy, False);
    return watcher.pending();
  }

  bool pump(const std::function<bool()>& done, int limitMs = testsupport::waitLimitMs) {
    return testsupport::runLoopUntil(manager, done, limitMs);
  }

  testsupport::Xvfb& server = testsupport::toolkitDisplay();
  testsupport::PointerWatcher watcher{server.displayName()};
  io::FdSelectManager manager{false};
  Reports reports;
  svr::SPointerX11 pointer;
};

TEST_F(SPointerX11Test, MotionAndButtons) {
  watcher.warp(10, 10);
  watcher.pending();
  pointer.start(&reports);
  struct Case {
    Point p;
    int mask;
    bool relative;
    const char* seen;
  } cases[] = {
      {{100, 50}, 0, false, "@100,50"},
      // Same place, new mask: buttons only.
      {{100, 50}, 1, false, "+1"},
      // Release of 1, then press of 3, in button order.
      {{100, 50}, 4, false, "-1 +3"},
      {{120, 60}, 4, false, "@120,60"},
      {{120, 60}, 0, false, "-3"},
      // The wheel: a press and a release per step.
      {{120, 60}, 8, false, "+4"},
      {{120, 60}, 0, false, "-4"},
      {{120, 60}, 16, false, "+5"},
      {{120, 60}, 0, false, "-5"},
      {{0, 0}, 0, true, ""},
      {{-5, 3}, 2, true, "@115,63 +2"},
      {{0, 0}, 0, true, "-2"},
      // Bits beyond the server's eight buttons press nothing.
      {{115, 63}, 1 << 8 | 1 << 31, false, ""},
      {{115, 63}, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.p.x) + "," + std::to_string(c.p.y) + " mask " +
                 std::to_string(c.mask) + (c.relative ? " relative" : ""));
    EXPECT_EQ(inject(c.p, c.mask, c.relative), c.seen);
  }
}

TEST_F(SPointerX11Test, PointerMapping) {
  struct Case {
    std::vector<unsigned char> map;
    const char* usePointerMapping;
    int mask;
    const char* seen;
  } cases[] = {
      // Left-handed: the viewer's button 1 reaches applications as button 1 with the mapping,
      // and becomes button 3 without it.
      {{3, 2, 1}, "1", 1, "+1"},
      {{3, 2, 1}, "0", 1, "+3"},
      {{3, 2, 1}, "1", 4, "+3"},
      // A disabled button is never pressed.
      {{1, 0, 3}, "1", 7, "+1 +3"},
      // A button mapped beyond the 32 bits of the mask is never pressed from it.
      {{1, 2, 40, 4, 5, 6, 7, 8}, "1", 1 << 7, "+8"},
  };
  watcher.warp(200, 200);
  watcher.pending();
  pointer.start(&reports);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("UsePointerMapping=") + c.usePointerMapping + " mask " + std::to_string(c.mask));
    testsupport::ParamOverride use("UsePointerMapping", c.usePointerMapping);
    {
      PointerMap map(watcher.display(), c.map);
      EXPECT_EQ(inject(Point(200, 200), c.mask), c.seen);
      pointer.releaseButtons();
      XSync(tx::dpy, False);
      watcher.pending();
    }
  }
}

TEST_F(SPointerX11Test, ReleaseButtonsLetsGoOfWhatIsHeld) {
  pointer.start(&reports);
  EXPECT_EQ(inject(Point(30, 40), 5), "@30,40 +1 +3");
  pointer.releaseButtons();
  XSync(tx::dpy, False);
  EXPECT_EQ(watcher.pending(), "-1 -3");
  // Nothing is held any more.
  pointer.releaseButtons();
  XSync(tx::dpy, False);
  EXPECT_EQ(watcher.pending(), "");
}

TEST_F(SPointerX11Test, PollReportsLocalAndInjectedMovement) {
  testsupport::ParamOverride often("PollCursorTime", "10");
  watcher.warp(10, 10);
  pointer.start(&reports);
  // Somebody at the machine moves the pointer.
  watcher.warp(300, 200);
  ASSERT_TRUE(pump([&] { return reports.seen.size() >= 2; }));
  EXPECT_EQ(reports.seen, (std::vector<std::string>{"local", "pos 300,200"}));

  // A movement the agent made is only a new position.
  reports.seen.clear();
  inject(Point(400, 250), 0);
  ASSERT_TRUE(pump([&] { return !reports.seen.empty(); }));
  inject(Point(0, 0), 0, true);
  pump([] { return false; }, 100);
  EXPECT_EQ(reports.seen, std::vector<std::string>{"pos 400,250"});

  // Stopped: nothing is reported any more.
  pointer.start(nullptr);
  reports.seen.clear();
  watcher.warp(500, 300);
  pump([] { return false; }, 100);
  EXPECT_TRUE(reports.seen.empty());
}

TEST_F(SPointerX11Test, NoPollingWithPollCursorTimeZero) {
  testsupport::ParamOverride off("PollCursorTime", "0");
  pointer.start(&reports);
  watcher.warp(321, 123);
  inject(Point(50, 60), 0);
  pump([] { return false; }, 300);
  EXPECT_TRUE(reports.seen.empty());
}

} // namespace
