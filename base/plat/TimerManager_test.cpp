#include "base/plat/TimerManager.h"

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/plat/time.h"

namespace {

constexpr int64_t msTicks = 10000;

// Records the order in which timers fire; each timer may carry an action and a result.
class Recorder : public plat::Timer::Callback {
public:
  struct Entry {
    std::function<void()> action;
    bool again = false;
  };

  bool timerExpired(plat::Timer* timer) override {
    fired.push_back(timer);
    Entry& e = entries[timer];
    if (e.action)
      e.action();
    return e.again;
  }

  std::map<plat::Timer*, Entry> entries;
  std::vector<plat::Timer*> fired;
};

class TimerTest : public ::testing::Test {
protected:
  // Lets ms milliseconds pass for every waiting timer.
  void advance(int ms) {
    for (plat::Timer* t = manager.head; t; t = t->next)
      t->due -= ms * msTicks;
  }
  std::vector<plat::Timer*> list() const {
    std::vector<plat::Timer*> out;
    for (plat::Timer* t = manager.head; t; t = t->next)
      out.push_back(t);
    return out;
  }

  plat::TimerManager manager;
  Recorder rec;
  plat::Timer a{&rec}, b{&rec}, c{&rec}, d{&rec}, e{&rec};
};

// Intervals are seconds long and time passes through advance(), so a slow machine cannot make a
// timer fall due early.
TEST_F(TimerTest, FiresDueTimersInDueOrder) {
  EXPECT_EQ(-1, manager.process());
  EXPECT_EQ(-1, manager.msUntilNext());
  a.start(50000);
  b.start(50000);
  c.start(50000);
  d.start(30000);
  e.start(100000);
  EXPECT_EQ((std::vector<plat::Timer*>{&d, &a, &b, &c, &e}), list());
  int wait = manager.process();
  EXPECT_TRUE(wait >= 1 && wait <= 30000) << wait;
  EXPECT_TRUE(rec.fired.empty());

  advance(60000);
  EXPECT_EQ(0, manager.msUntilNext());
  EXPECT_EQ(0, manager.process());
  EXPECT_EQ((std::vector<plat::Timer*>{&d, &a, &b, &c}), rec.fired);
  for (plat::Timer* t : {&a, &b, &c, &d})
    EXPECT_EQ(nullptr, t->manager);
  EXPECT_EQ(&manager, e.manager);
  EXPECT_EQ((std::vector<plat::Timer*>{&e}), list());
  wait = manager.msUntilNext();
  EXPECT_TRUE(wait >= 1 && wait <= 40000) << wait;
}

// The wait is offered in ticks, for loops that can wait that finely, and in milliseconds
// rounded up.
TEST_F(TimerTest, WaitIsGivenInTicksAndInMillisecondsRoundedUp) {
  EXPECT_EQ(-1, manager.ticksUntilNext());
  a.start(0);
  a.due = plat::getMonoTime() + 3600 * 1000 * msTicks + 1;
  int64_t now = 0;
  int64_t ticks = manager.ticksUntilNext(&now);
  EXPECT_EQ(a.due - now, ticks);
  int wait = manager.msUntilNext(&now);
  EXPECT_EQ((a.due - now + msTicks - 1) / msTicks, wait);
  EXPECT_GT(manager.process(), 0);
  EXPECT_TRUE(rec.fired.empty());
  a.due = plat::getMonoTime() + int64_t(INT32_MAX) * 2 * msTicks;
  EXPECT_EQ(INT32_MAX, manager.msUntilNext());
  EXPECT_GT(a.remaining(), 0);
}

TEST_F(TimerTest, RepeatingTimerIsReArmedFromItsDueTime) {
  rec.entries[&a].again = true;
  a.start(10000);
  advance(13000);  // called 3 s late: the next run stays on the original beat
  int64_t oldDue = a.due;
  EXPECT_EQ(0, manager.process());
  EXPECT_EQ(&manager, a.manager);
  EXPECT_EQ(oldDue + 10000 * msTicks, a.due);

  advance(35000);  // 25 s late: the missed runs are skipped
  int64_t before = plat::getMonoTime();
  EXPECT_EQ(0, manager.process());
  int64_t after = plat::getMonoTime();
  EXPECT_GE(a.due, before + 10000 * msTicks);
  EXPECT_LE(a.due, after + 10000 * msTicks);
  EXPECT_EQ(2u, rec.fired.size());
}

TEST_F(TimerTest, CallbacksMayStartAndStopTimers) {
  // a restarts itself and asks for a repeat: it runs once now and is scheduled once.
  rec.entries[&a] = {[&] { a.start(0); }, true};
  // b stops c, which was due in the same call, and starts the stopped d.
  rec.entries[&b].action = [&] {
    c.stop();
    d.start(0);
  };
  a.start(0);
  b.start(0);
  c.start(0);
  EXPECT_EQ(0, manager.process());
  EXPECT_EQ((std::vector<plat::Timer*>{&a, &b}), rec.fired);
  EXPECT_EQ(nullptr, c.manager);
  EXPECT_EQ((std::vector<plat::Timer*>{&a, &d}), list());

  rec.entries[&a] = {};
  rec.fired.clear();
  EXPECT_EQ(0, manager.process());
  EXPECT_EQ((std::vector<plat::Timer*>{&a, &d}), rec.fired);
  EXPECT_EQ(-1, manager.process());
}

TEST_F(TimerTest, ManyDueTimersAndRemovalFromTheMiddle) {
  std::vector<std::unique_ptr<plat::Timer>> timers;
  for (int i = 0; i < 40; ++i)
    timers.emplace_back(new plat::Timer(&rec));
  rec.entries[timers[5].get()].action = [&] {
    timers[20]->stop();
    timers[6].reset();  // destroying a due timer stops it too
  };
  for (auto& t : timers)
    t->start(0);
  EXPECT_EQ(0, manager.process());
  std::vector<plat::Timer*> expected;
  for (int i = 0; i < 40; ++i)
    if (i != 6 && i != 20)
      expected.push_back(timers[i].get());
  EXPECT_EQ(expected, rec.fired);
}

TEST_F(TimerTest, ThrowingCallbackLosesNoDueTimer) {
  rec.entries[&b].action = [] { throw std::runtime_error("callback failed"); };
  rec.entries[&b].again = true;
  a.start(0);
  b.start(0);
  c.start(0);
  d.start(0);
  e.start(60000);
  EXPECT_THROW(manager.process(), std::runtime_error);
  EXPECT_EQ((std::vector<plat::Timer*>{&a, &b}), rec.fired);
  EXPECT_EQ(nullptr, b.manager);
  // c and d were due and not yet called: they stay scheduled, first in line.
  EXPECT_EQ((std::vector<plat::Timer*>{&c, &d, &e}), list());
  EXPECT_EQ(0, manager.msUntilNext());

  rec.fired.clear();
  EXPECT_EQ(0, manager.process());
  EXPECT_EQ((std::vector<plat::Timer*>{&c, &d}), rec.fired);
}

TEST_F(TimerTest, NestedProcessCallFiresTheRemainingTimersOnce) {
  rec.entries[&a].action = [&] { EXPECT_EQ(0, manager.process()); };
  a.start(0);
  b.start(0);
  c.start(0);
  EXPECT_EQ(0, manager.process());
  EXPECT_EQ((std::vector<plat::Timer*>{&a, &b, &c}), rec.fired);
}

TEST(TimerManager, DestroyingAManagerStopsItsTimers) {
  Recorder rec;
  plat::Timer waiting(&rec), due(&rec);
  {
    plat::TimerManager manager;
    rec.entries[&waiting].action = [] { throw 1; };
    waiting.start(0);
    due.start(0);
    EXPECT_THROW(manager.process(), int);
    EXPECT_EQ(&manager, due.manager);
    waiting.start(1000);
  }
  EXPECT_EQ(nullptr, waiting.manager);
  EXPECT_EQ(nullptr, due.manager);
  EXPECT_EQ(nullptr, waiting.next);
  waiting.stop();
  EXPECT_EQ(nullptr, plat::TimerManager::currentOrNull());
}

TEST(TimerManager, NestedManagerTakesNewTimersUntilItGoes) {
  Recorder rec;
  plat::Timer outerTimer(&rec), innerTimer(&rec);
  plat::TimerManager outer;
  outerTimer.start(1000);
  {
    plat::TimerManager inner(true);
    EXPECT_EQ(&inner, plat::TimerManager::current());
    EXPECT_EQ(&outer, inner.previous);
    innerTimer.start(0);
    EXPECT_EQ(&inner, innerTimer.manager);
    outerTimer.stop();  // through its own manager
    EXPECT_EQ(nullptr, outer.head);
    std::thread([] { EXPECT_EQ(nullptr, plat::TimerManager::currentOrNull()); }).join();
  }
  EXPECT_EQ(&outer, plat::TimerManager::current());
  EXPECT_EQ(nullptr, innerTimer.manager);
}

using TimerManagerDeathTest = ::testing::Test;

TEST_F(TimerManagerDeathTest, MisuseIsFatal) {
  Recorder rec;
  EXPECT_DEATH(
      {
        plat::Timer t(&rec);
        t.start(0);
      },
      "Assertion 'thrInst' failed at base/plat/TimerManager");
  EXPECT_DEATH(
      {
        plat::TimerManager first;
        plat::TimerManager second;
      },
      "Assertion 'nested \\|\\| !thrInst' failed");
  EXPECT_DEATH(
      {
        auto* first = new plat::TimerManager;
        plat::TimerManager second(true);
        delete first;
      },
      "Assertion 'thrInst == this' failed");
  EXPECT_DEATH(
      {
        { plat::TimerManager gone; }
        plat::Timer t(&rec);
        t.start(0);
      },
      "Assertion 'thrInst' failed");
}

} // namespace
