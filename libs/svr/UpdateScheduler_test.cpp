// The update scheduler on a real event loop, against a server side that records its updates.
// Pacing is checked by the order of events against marker timers, never by measured time.

#include "libs/svr/UpdateScheduler.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/io/FdSelectManager.h"
#include "base/plat/Exception.h"
#include "base/rfb/Region.h"
#include "libs/svr/SServer.h"
#include "testsupport/EventLoop.h"
#include "testsupport/LogCapture.h"
#include "testsupport/ParamOverride.h"

namespace svr {
namespace {

// Records every event in one list: updates as "update <changed region>", and marks.
class Events {
public:
  std::vector<std::string> list;
  int count(const std::string& prefix) const {
    int n = 0;
    for (const std::string& e : list)
      n += e.rfind(prefix, 0) == 0;
    return n;
  }
};

class RecordingServer : public SServer {
public:
  explicit RecordingServer(Events& events) : events(events) {}

  void fbUpdate(rfb::UpdateInfo& info) override {
    if (failNext) {
      failNext = false;
      throw plat::Exception("grab failed");
    }
    requested = false;
    std::string text = "update" + boxes(info.changed);
    if (!info.copied.isEmpty())
      text += " copied" + boxes(info.copied) + " by " + std::to_string(info.copyDelta.x) + "," +
              std::to_string(info.copyDelta.y);
    events.list.push_back(text);
  }
  static std::string boxes(const rfb::Region& region) {
    std::string text;
    for (int i = 0; i < region.numRects(); ++i) {
      char box[rfb::Rect::TextSize];
      text += std::string(" ") + rfb::Rect(region.boxes()[i]).print(box);
    }
    return text;
  }
  bool updateRequested() override { return requested; }
  void setPixelBuffer(rfb::PixelBuffer*) override {}
  void setColourMapEntries(int, int) override {}
  void serverCutText(int, const char*) override {}
  void bell() override {}
  void desktopFailure(const plat::Exception&) override {}
  void closeClients(const FailureReason&) override {}
  void setCursorImage(const rfb::Cursor*) override {}
  void setCursorPos(const rfb::Point&) override {}
  void setBlankRegion(const rfb::Region&) override {}

  Events& events;
  bool requested = false;
  bool failNext = false;
};

// A timer that adds a mark to the events when it fires, then runs its action.
class Marker : public plat::Timer::Callback {
public:
  Marker(Events& events, const char* text, std::function<void()> action = nullptr)
      : events(events), text(text), action(std::move(action)) {}
  bool timerExpired(plat::Timer*) override {
    events.list.push_back(text);
    if (action)
      action();
    return false;
  }
  Events& events;
  const char* text;
  std::function<void()> action;
  plat::Timer timer{this};
};

// Counts the firings of its timers.
class CountingScheduler : public UpdateScheduler {
public:
  using UpdateScheduler::UpdateScheduler;
  bool timerExpired(plat::Timer* timer) override {
    ++firings;
    return UpdateScheduler::timerExpired(timer);
  }
  int firings = 0;
};

class UpdateSchedulerTest : public ::testing::Test, public UpdateScheduler::Callback {
protected:
  UpdateSchedulerTest() { scheduler.server = &server; }

  void prepareUpdate() override { ++prepared; }

  void change(const rfb::Rect& r) {
    scheduler.addChanged(rfb::Region(r));
    scheduler.trigger();
  }
  // The server core asks for an update, as the desktop passes it on.
  void request() {
    server.requested = true;
    scheduler.tryUpdate();
  }
  void idle() { testsupport::runLoopIdle(manager); }
  bool runUntil(const std::function<bool()>& done) {
    return testsupport::runLoopUntil(manager, done);
  }

  testsupport::LogRouting routing{"UpdateScheduler:testlog:100"};
  io::FdSelectManager manager{true};
  Events events;
  RecordingServer server{events};
  CountingScheduler scheduler{this};
  int prepared = 0;
};

TEST_F(UpdateSchedulerTest, AnUpdateNeedsACompleteBatchAndARequest) {
  testsupport::ParamOverride noPeriod("UpdatePeriod", "0");
  testsupport::ParamOverride noDelay("UpdateBatchDelay", "0");
  // A change with no request: nothing goes out until the request, which is served at once.
  change(rfb::Rect(0, 0, 10, 10));
  change(rfb::Rect(20, 0, 30, 10));
  idle();
  EXPECT_TRUE(events.list.empty());
  request();
  EXPECT_EQ(events.list,
            std::vector<std::string>{"update 0,0 to 10,10 20,0 to 30,10"});
  EXPECT_EQ(prepared, 1);

  // A request with no change waits for a change and its batch delay.
  request();
  idle();
  EXPECT_EQ(events.count("update"), 1);
  change(rfb::Rect(1, 1, 2, 2));
  ASSERT_TRUE(runUntil([&] { return events.count("update") == 2; }));
  EXPECT_EQ(events.list.back(), "update 1,1 to 2,2");

  // Without a server (desktop stopped) a complete batch waits too.
  scheduler.server = nullptr;
  request();
  change(rfb::Rect(3, 3, 4, 4));
  idle();
  EXPECT_EQ(events.count("update"), 2);
}

TEST_F(UpdateSchedulerTest, TheBatchDelayCountsFromTheFirstChangeOfABatch) {
  testsupport::ParamOverride noPeriod("UpdatePeriod", "0");
  testsupport::ParamOverride delay("UpdateBatchDelay", "200");
  request();
  // A later change of the batch, made by a timer due before the batch's end, neither restarts
  // its delay nor makes an update of its own.
  Marker marker(events, "mark", [&] { change(rfb::Rect(5, 0, 6, 1)); });
  Marker after(events, "after");
  change(rfb::Rect(0, 0, 1, 1));
  marker.timer.start(100);
  after.timer.start(250);
  ASSERT_TRUE(runUntil([&] { return events.count("after") == 1; }));
  EXPECT_EQ(events.list,
            (std::vector<std::string>{"mark", "update 0,0 to 1,1 5,0 to 6,1", "after"}));
}

TEST_F(UpdateSchedulerTest, UpdatesAreAtLeastUpdatePeriodApart) {
  testsupport::ParamOverride period("UpdatePeriod", "300");
  testsupport::ParamOverride noDelay("UpdateBatchDelay", "0");
  request();
  change(rfb::Rect(0, 0, 1, 1));
  ASSERT_TRUE(runUntil([&] { return events.count("update") == 1; }));

  // A request and a change right after the update: the batch completes at once, but the update
  // waits for the period, so a marker due long before the period's end comes first.
  Marker marker(events, "mark");
  marker.timer.start(1);
  request();
  change(rfb::Rect(2, 2, 3, 3));
  ASSERT_TRUE(runUntil([&] { return events.count("update") == 2; }));
  EXPECT_EQ(events.list,
            (std::vector<std::string>{"update 0,0 to 1,1", "mark", "update 2,2 to 3,3"}));
}

TEST_F(UpdateSchedulerTest, WithoutAPeriodUpdatesGoOutAsSoonAsABatchIsReady) {
  testsupport::ParamOverride noPeriod("UpdatePeriod", "0");
  testsupport::ParamOverride noDelay("UpdateBatchDelay", "0");
  Marker marker(events, "mark");
  for (int i = 0; i < 3; ++i) {
    request();
    change(rfb::Rect(i, 0, i + 1, 1));
    idle();
  }
  marker.timer.start(0);
  idle();
  EXPECT_EQ(events.list, (std::vector<std::string>{"update 0,0 to 1,1", "update 1,0 to 2,1",
                                                   "update 2,0 to 3,1", "mark"}));
}

TEST_F(UpdateSchedulerTest, AFailedUpdateIsLoggedAndItsRegionAndRequestKept) {
  testsupport::ParamOverride noPeriod("UpdatePeriod", "0");
  testsupport::ParamOverride noDelay("UpdateBatchDelay", "0");
  server.failNext = true;
  request();
  change(rfb::Rect(0, 0, 4, 4));
  idle();
  EXPECT_TRUE(events.list.empty());
  EXPECT_EQ(testsupport::testLog().linesOf("UpdateScheduler"),
            std::vector<std::string>{"0|grab failed"});
  EXPECT_TRUE(server.requested);

  // The next change starts a new batch, and its update carries the region that failed.
  change(rfb::Rect(10, 0, 12, 2));
  idle();
  EXPECT_EQ(events.list, std::vector<std::string>{"update 0,0 to 4,2 10,0 to 12,2 0,2 to 4,4"});
}

// A timer fires only for an update that waits: after an update with nothing more to send, and
// while a batch waits for a request, no timer is left running.
TEST_F(UpdateSchedulerTest, ThePeriodTimerRunsOnlyForAnUpdateThatWaits) {
  testsupport::ParamOverride period("UpdatePeriod", "100");
  testsupport::ParamOverride noDelay("UpdateBatchDelay", "0");
  // The batch timer fires once per change; the marker is due after the period has passed.
  request();
  change(rfb::Rect(0, 0, 1, 1));
  ASSERT_TRUE(runUntil([&] { return events.count("update") == 1; }));
  Marker first(events, "mark");
  first.timer.start(250);
  change(rfb::Rect(1, 0, 2, 1));
  ASSERT_TRUE(runUntil([&] { return events.count("mark") == 1; }));
  EXPECT_EQ(scheduler.firings, 2);

  // The request finds the period long over and is served at once.
  request();
  EXPECT_EQ(events.list,
            (std::vector<std::string>{"update 0,0 to 1,1", "mark", "update 1,0 to 2,1"}));

  // A change and a request within the period go out once it has passed (by the period timer,
  // unless the machine was slow enough to let it pass first); after that nothing fires.
  request();
  change(rfb::Rect(2, 0, 3, 1));
  ASSERT_TRUE(runUntil([&] { return events.count("update") == 3; }));
  int firings = scheduler.firings;
  Marker second(events, "mark");
  second.timer.start(250);
  ASSERT_TRUE(runUntil([&] { return events.count("mark") == 2; }));
  EXPECT_EQ(scheduler.firings, firings);
}

// A batch that turns out empty (damage already taken) answers no request; the request waits for
// a real change.
TEST_F(UpdateSchedulerTest, NothingChangedSendsNoUpdate) {
  testsupport::ParamOverride noPeriod("UpdatePeriod", "0");
  testsupport::ParamOverride noDelay("UpdateBatchDelay", "0");
  request();
  scheduler.trigger();
  idle();
  EXPECT_EQ(prepared, 1);
  EXPECT_TRUE(events.list.empty());
  EXPECT_TRUE(server.requested);
  change(rfb::Rect(0, 0, 1, 1));
  idle();
  EXPECT_EQ(events.list, std::vector<std::string>{"update 0,0 to 1,1"});
}

// A new capture buffer: what is held is cut to it, and a copy from outside it becomes changed.
TEST_F(UpdateSchedulerTest, FittingToANewBufferCutsWhatIsHeld) {
  testsupport::ParamOverride noPeriod("UpdatePeriod", "0");
  testsupport::ParamOverride noDelay("UpdateBatchDelay", "0");
  struct Case {
    rfb::Rect copied;
    rfb::Point delta;
    const char* update;
  } cases[] = {
      // Source inside the area: the copy stays, cut to the area.
      {rfb::Rect(10, 20, 60, 30), rfb::Point(0, 10),
       "update 0,0 to 50,10 copied 10,20 to 50,30 by 0,10"},
      // Source outside it: the destination's part in the area is sent as changed.
      {rfb::Rect(40, 20, 60, 30), rfb::Point(-20, 0), "update 0,0 to 50,10 40,20 to 50,30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.update);
    events.list.clear();
    scheduler.addChanged(rfb::Region(rfb::Rect(0, 0, 100, 10)));
    scheduler.addCopied(rfb::Region(c.copied), c.delta);
    scheduler.fitTo(rfb::Region(rfb::Rect(0, 0, 50, 50)));
    scheduler.trigger();
    request();
    idle();
    EXPECT_EQ(events.list, std::vector<std::string>{c.update});
  }
}

// A stopping desktop: what was held and the batch under way are forgotten.
TEST_F(UpdateSchedulerTest, ResetForgetsWhatIsHeld) {
  testsupport::ParamOverride noPeriod("UpdatePeriod", "0");
  testsupport::ParamOverride delay("UpdateBatchDelay", "50");
  change(rfb::Rect(0, 0, 10, 10));
  scheduler.reset();
  request();
  Marker marker(events, "mark");
  marker.timer.start(100);
  ASSERT_TRUE(runUntil([&] { return events.count("mark") == 1; }));
  EXPECT_EQ(scheduler.firings, 0);
  change(rfb::Rect(1, 1, 2, 2));
  ASSERT_TRUE(runUntil([&] { return events.count("update") == 1; }));
  EXPECT_EQ(events.list.back(), "update 1,1 to 2,2");
}

} // namespace
} // namespace svr
