// gtest comes before the X headers, whose None and Bool macros it cannot take.
#include <gtest/gtest.h>

#include "libs/svr/DamageTest.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <cstdint>
#include <string>
#include <vector>

#include "base/plat/TimerManager.h"
#include "base/rfb/PixelCopy.h"
#include "testsupport/AppTempDir.h"
#include "testsupport/TempDir.h"
#include "testsupport/TxDisplayChild.h"
#include "testsupport/Xvfb.h"
#include "testsupport/XvfbFramebuffer.h"
#include "uilibs/tx/PixelBufferX11.h"
#include "uilibs/tx/XDisplay.h"

namespace {

using rfb::ManagedPixelBuffer;
using rfb::PixelFormat;
using rfb::Point;
using rfb::Rect;
using rfb::Region;
using svr::DamageTest;

// A screen whose grabs copy from the live frame the test draws into.
class Screen : public ManagedPixelBuffer {
public:
  // Fills only the live frame; this buffer's own pixels come from the first grab, which the
  // DamageTest constructor makes.
  explicit Screen(const Rect& r)
      : ManagedPixelBuffer(PixelFormat::rgb888(), r), live(PixelFormat::rgb888(), r) {
    live.fillRect(r, 0x336699);
  }
  void grabRegion(const Region& region) override {
    ++grabs;
    rfb::copyRegionTiles(live, Point(0, 0), *this, region, 2048, 16);
  }

  // Kept apart from the inherited pixels, so that drawing into it stays invisible to the comparer
  // until the next grab copies it over.
  ManagedPixelBuffer live;
  int grabs = 0;
};

// The fields stand in the order of damageTestResult's last three arguments, so the results and the
// case tables can be written as {any, all, nonFull}.
struct Verdict {
  bool any, all, nonFull;
};

// Hands the damage it is given to the test when asked to flush, as the desktop does.
struct Desktop : svr::DamageTestCallback {
  // Runs inside timerExpired, before the damage is snapped to blocks and compared, so the pending
  // rectangles still count for the verdict of that same cycle.
  void flushDamage() override {
    ++flushes;
    for (const Rect& r : pending)
      test->addDamage(Region(r));
    // Emptied once handed over, so a second flush would report nothing twice.
    pending.clear();
  }
  void damageTestResult(DamageTest* from, bool any, bool all, bool nonFull) override {
    EXPECT_EQ(from, test);
    verdicts.push_back({any, all, nonFull});
  }

  // Set after construction, because the DamageTest constructor already takes this callback; it
  // must be in place before the first timerExpired that finds a change.
  DamageTest* test = nullptr;
  std::vector<Rect> pending;
  std::vector<Verdict> verdicts;
  int flushes = 0;
};

// The timer that a DamageTest starts in its constructor shows up in this manager's msUntilNext, so
// the fixture keeps the manager alive around the whole test body.
struct DamageTestRun : ::testing::Test {
  plat::TimerManager timers;
};

TEST_F(DamageTestRun, VerdictAtTheFirstChange) {
  const Rect whole(0, 0, 64, 64), monitor(1000, 5, 1100, 105);
  // Blocks decide, not pixels. The report at 5,5 and the change at 10,12 share block 0..16, so the
  // change is covered; a change at 40,40 lies in block 32..48 and is missed. On the monitor,
  // 1010,10 falls in the block from 1000,5 to 1016,21; a grid counted from zero would widen the
  // report to 1008..1024 and leave 1000..1008 uncovered. The change at 1015..1017 by 20..22
  // touches four blocks, and so does its snapped report.
  struct Case {
    const char* name;
    Rect screen;
    std::vector<Rect> drawn;
    std::vector<Rect> reported;
    Verdict verdict;
  } cases[] = {
      {"reported exactly", whole, {{10, 10, 20, 20}}, {{10, 10, 20, 20}}, {true, true, true}},
      {"not reported", whole, {{10, 10, 20, 20}}, {}, {false, false, false}},
      {"reported as the whole screen", whole, {{10, 10, 20, 20}}, {whole}, {true, true, false}},
      {"1x1 report in the changed block", whole, {{10, 12, 11, 13}}, {{5, 5, 6, 6}}, {true, true, true}},
      {"report in another block", whole, {{40, 40, 41, 41}}, {{5, 5, 6, 6}}, {true, false, true}},
      {"report misses one of two changes", whole, {{3, 3, 4, 4}, {50, 50, 51, 51}}, {{3, 3, 4, 4}},
       {true, false, true}},
      // A monitor's buffer off the 16-pixel grid: blocks count from its corner.
      {"monitor, reported exactly", monitor, {{1010, 10, 1011, 11}}, {{1010, 10, 1011, 11}},
       {true, true, true}},
      {"monitor, change across blocks", monitor, {{1015, 20, 1017, 22}}, {{1015, 20, 1017, 22}},
       {true, true, true}},
      {"monitor, not reported", monitor, {{1010, 10, 1011, 11}}, {}, {false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Screen screen(c.screen);
    Desktop desktop;
    // The constructor takes the frame that later grabs are compared with, so all drawing has to
    // come after it.
    DamageTest test(&desktop, &screen);
    desktop.test = &test;
    EXPECT_EQ(screen.grabs, 1);
    // The timer is already running: some time is left, but no more than one interval.
    EXPECT_GT(timers.msUntilNext(), 0);
    EXPECT_LE(timers.msUntilNext(), DamageTest::IntervalMs);

    // White differs from the initial fill, so every rectangle drawn is a real change.
    for (const Rect& r : c.drawn)
      screen.live.fillRect(r, 0xffffff);
    desktop.pending = c.reported;
    // Called directly instead of waiting five seconds; the argument is not used. False goes with a
    // verdict, true with a cycle that found no change.
    EXPECT_FALSE(test.timerExpired(nullptr));
    EXPECT_EQ(screen.grabs, 2);
    EXPECT_EQ(desktop.flushes, 1);
    // Fatal on failure, since the next lines index the first verdict.
    ASSERT_EQ(desktop.verdicts.size(), 1u);
    EXPECT_EQ(desktop.verdicts[0].any, c.verdict.any);
    EXPECT_EQ(desktop.verdicts[0].all, c.verdict.all);
    EXPECT_EQ(desktop.verdicts[0].nonFull, c.verdict.nonFull);
  }
}

// While nothing changes the test keeps grabbing, and damage reported meanwhile still counts.
TEST_F(DamageTestRun, UnchangedScreenKeepsTesting) {
  Screen screen(Rect(0, 0, 64, 64));
  Desktop desktop;
  DamageTest test(&desktop, &screen);
  desktop.test = &test;

  // Reported before any change and never repeated: 30..40 snaps outwards to the blocks 16..48,
  // which cover the pixel drawn at 33,33 later on. Being partial, it also sets nonFull.
  test.addDamage(Region(Rect(30, 30, 40, 40)));
  for (int cycle = 0; cycle < 3; ++cycle)
    EXPECT_TRUE(test.timerExpired(nullptr));
  // One grab by the constructor and one for each of the three cycles.
  EXPECT_EQ(screen.grabs, 4);
  // A cycle without a change returns before it flushes, so the desktop is not asked for damage
  // needlessly.
  EXPECT_EQ(desktop.flushes, 0);
  EXPECT_TRUE(desktop.verdicts.empty());

  screen.live.fillRect(Rect(33, 33, 34, 34), 0);
  EXPECT_FALSE(test.timerExpired(nullptr));
  ASSERT_EQ(desktop.verdicts.size(), 1u);
  EXPECT_TRUE(desktop.verdicts[0].all);
  EXPECT_TRUE(desktop.verdicts[0].nonFull);
}

// An empty report counts as nothing; whole-screen reports never make a report "non full".
TEST_F(DamageTestRun, NonFullOnlyForPartialReports) {
  Screen screen(Rect(0, 0, 64, 64));
  Desktop desktop;
  DamageTest test(&desktop, &screen);
  desktop.test = &test;
  // The empty region is neither partial nor damage; the second report equals the buffer's
  // rectangle, so it counts as damage without setting nonFull.
  test.addDamage(Region());
  test.addDamage(Region(screen.getRect()));
  screen.live.fillRect(Rect(0, 0, 1, 1), 0);
  EXPECT_FALSE(test.timerExpired(nullptr));
  ASSERT_EQ(desktop.verdicts.size(), 1u);
  EXPECT_TRUE(desktop.verdicts[0].any);
  EXPECT_TRUE(desktop.verdicts[0].all);
  EXPECT_FALSE(desktop.verdicts[0].nonFull);
}

// Against a real X server, with damage fetched as the desktop fetches it: drawing by another
// client is reported, while pixels written into the server's framebuffer file are not.
class XDamageReports : public svr::DamageTestCallback {
public:
  explicit XDamageReports(const Rect& bufferRect) : bufferRect(bufferRect) {
    int eventBase, errorBase;
    EXPECT_TRUE(XFixesQueryExtension(tx::dpy, &eventBase, &errorBase));
    EXPECT_TRUE(XDamageQueryExtension(tx::dpy, &eventBase, &errorBase));
    damage = XDamageCreate(tx::dpy, tx::rootWindow, XDamageReportDeltaRectangles);
    parts = XFixesCreateRegion(tx::dpy, nullptr, 0);
    // Empties the damage object before the test starts, so that nothing it already holds can pass
    // for a report of the drawing under test.
    XDamageSubtract(tx::dpy, damage, 0, parts);
  }
  ~XDamageReports() override {
    XFixesDestroyRegion(tx::dpy, parts);
    XDamageDestroy(tx::dpy, damage);
  }
  // What an update would fetch.
  void fetch() {
    // Moves the accumulated damage into parts and leaves the damage object empty, so each fetch
    // returns only what came in since the one before.
    XDamageSubtract(tx::dpy, damage, 0, parts);
    int n = 0;
    XRectangle bounds;
    XRectangle* rects = XFixesFetchRegionAndBounds(tx::dpy, parts, &n, &bounds);
    Region fetched;
    // X gives position and size, while Rect takes two corners.
    for (int i = 0; i < n; ++i)
      fetched.unite(Region(Rect(rects[i].x, rects[i].y, rects[i].x + rects[i].width,
                                rects[i].y + rects[i].height)));
    if (rects)
      XFree(rects);
    // Damage covers the whole root window; without the cut, drawing beside a monitor's buffer
    // would count as damage to it. An empty result is harmless to addDamage.
    fetched.intersect(Region(bufferRect));
    test->addDamage(fetched);
  }
  void flushDamage() override { fetch(); }
  void damageTestResult(DamageTest*, bool any, bool all, bool nonFull) override {
    verdicts.push_back({any, all, nonFull});
  }

  DamageTest* test = nullptr;
  std::vector<Verdict> verdicts;

private:
  Rect bufferRect;
  Damage damage = 0;
  XserverRegion parts = 0;
};

TEST(DamageTestXvfb, ReportedDrawingIsTrustedUnreportedWritesAreNot) {
  testsupport::AppTempDir app; // the capture buffer's segment markers
  testsupport::TempDir fbdir;
  testsupport::XvfbOptions options;
  options.width = 320;
  options.height = 240;
  options.fbdir = fbdir.path();
  testsupport::Xvfb xvfb(options);
  const std::string fbFile = fbdir.path() + "/Xvfb_screen0";

  testsupport::onDisplayInChild(xvfb, [&] {
    // A second connection plays the other client, apart from the toolkit's own display.
    Display* painter = XOpenDisplay(xvfb.displayName().c_str());
    ASSERT_NE(painter, nullptr);
    GC gc = XCreateGC(painter, DefaultRootWindow(painter), 0, nullptr);
    struct Case {
      const char* name;
      Rect buffer;   // the whole screen, or a monitor off the 16-pixel grid
      Rect changed;
      bool drawn;    // by another client; otherwise written into the framebuffer file
      Verdict verdict;
    } cases[] = {
        {"drawn", {}, {40, 40, 45, 45}, true, {true, true, true}},
        {"drawn on a monitor", {21, 7, 221, 207}, {40, 40, 45, 45}, true, {true, true, true}},
        {"written", {}, {40, 40, 45, 45}, false, {false, false, false}},
        {"written on a monitor", {21, 7, 221, 207}, {40, 40, 45, 45}, false, {false, false, false}},
    };
    // Raised for each case, since all of them change the same rectangle: with an unchanged colour
    // the comparer would find no difference and there would be no verdict.
    uint32_t colour = 0x102030;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      plat::TimerManager timers;
      // For the monitor at 21,7 the blocks count from that corner, so the change at 40..45 lies in
      // the single block from 37,39 to 53,55.
      tx::PixelBufferX11 pb(tx::rootWindow, nullptr, c.buffer);
      XDamageReports reports(pb.getRect());
      DamageTest test(&reports, &pb);
      reports.test = &test;

      colour += 0x010101;
      if (c.drawn) {
        XSetForeground(painter, gc, colour);
        XFillRectangle(painter, DefaultRootWindow(painter), gc, c.changed.x1, c.changed.y1,
                       c.changed.width(), c.changed.height());
        // Makes the server carry out the drawing before the damage is fetched over the other
        // connection; otherwise the request could still sit in the painter's buffer.
        XSync(painter, False);
      } else {
        // No X request is involved, so the server has no damage to report although the next grab
        // sees the new pixels.
        testsupport::fillBehindTheServer(fbFile, c.changed, colour);
      }
      // Fetches as an update between two cycles would. The flush inside timerExpired then finds
      // only what is left, and the verdict rests on both together.
      reports.fetch();
      EXPECT_FALSE(test.timerExpired(nullptr));
      ASSERT_EQ(reports.verdicts.size(), 1u);
      EXPECT_EQ(reports.verdicts[0].any, c.verdict.any);
      EXPECT_EQ(reports.verdicts[0].all, c.verdict.all);
      EXPECT_EQ(reports.verdicts[0].nonFull, c.verdict.nonFull);
    }
    XFreeGC(painter, gc);
    XCloseDisplay(painter);
  });
}

} // namespace
