// gtest comes before the X headers, whose None and Bool macros it cannot take.
#include <gtest/gtest.h>

#include "uilibs/tx/WindowPosTracker.h"

#include <vector>

#include "testsupport/ToolkitDisplay.h"
#include "uilibs/tx/XDisplay.h"

namespace {

struct Move {
  Window w;
  rfb::Rect oldRect, newRect;
};

class Moves : public tx::WindowPosTracker::Callback {
public:
  void windowMoved(Window w, const rfb::Rect& oldRect, const rfb::Rect& newRect) override {
    moves.push_back({w, oldRect, newRect});
  }
  // The moves of w only (other tests' windows may come and go on the shared server).
  std::vector<Move> of(Window w) const {
    std::vector<Move> found;
    for (const Move& m : moves) {
      if (m.w == w)
        found.push_back(m);
    }
    return found;
  }
  std::vector<Move> moves;
};

class WindowPosTrackerTest : public ::testing::Test {
protected:
  void SetUp() override {
    client = testsupport::toolkitDisplay().client();
    root = DefaultRootWindow(client);
  }
  void TearDown() override {
    for (Window w : windows)
      XDestroyWindow(client, w);
    XSync(client, False);
  }
  Window create(int x, int y, int width, int height, int border) {
    Window w = XCreateSimpleWindow(client, root, x, y, width, height, border, 0, 0);
    windows.push_back(w);
    XSync(client, False);
    return w;
  }
  // Lets the toolkit's connection see and dispatch what the client did.
  void dispatch() {
    XSync(client, False);
    XSync(tx::dpy, False);
    while (tx::processXEvents()) {
    }
  }

  Display* client = nullptr;
  Window root = 0;
  std::vector<Window> windows;
};

TEST_F(WindowPosTrackerTest, BorderedWindowsAreRecordedAlikeAtStartAndWhenConfigured) {
  Window before = create(10, 20, 100, 50, 2);
  Moves moves;
  tx::WindowPosTracker tracker(&moves);
  ASSERT_TRUE(tracker.start());
  EXPECT_EQ(tracker.windowRects[before], rfb::Rect(10, 20, 114, 74));

  XMoveResizeWindow(client, before, 30, 40, 200, 60);
  dispatch();
  std::vector<Move> seen = moves.of(before);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].oldRect, rfb::Rect(10, 20, 114, 74));
  EXPECT_EQ(seen[0].newRect, rfb::Rect(30, 40, 234, 104));
  EXPECT_EQ(tracker.windowRects[before], rfb::Rect(30, 40, 234, 104));

  // A window made after start is not known: its first move comes from an empty rectangle.
  Window after = create(0, 0, 10, 10, 0);
  XMoveWindow(client, after, 5, 6);
  dispatch();
  seen = moves.of(after);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].oldRect, rfb::Rect());
  EXPECT_EQ(seen[0].newRect, rfb::Rect(5, 6, 15, 16));

  // A destroyed window is forgotten.
  XDestroyWindow(client, after);
  windows.pop_back();
  dispatch();
  EXPECT_EQ(tracker.windowRects.count(after), 0u);
}

TEST_F(WindowPosTrackerTest, StoppedTrackersHearNothingAndTrackersWithoutCallbackKeepTheMap) {
  Window w = create(0, 0, 10, 10, 1);
  Moves moves;
  tx::WindowPosTracker tracker(&moves);
  tracker.start();
  tracker.stop();
  XMoveWindow(client, w, 50, 50);
  dispatch();
  EXPECT_TRUE(moves.of(w).empty());

  tx::WindowPosTracker silent(nullptr);
  silent.start();
  XMoveWindow(client, w, 60, 70);
  dispatch();
  EXPECT_EQ(silent.windowRects[w], rfb::Rect(60, 70, 72, 82));
}

} // namespace
