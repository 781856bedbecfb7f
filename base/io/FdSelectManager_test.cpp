/*
 * Drives the select-based manager with real socket pairs and timers. Probes write each call they
 * get into a shared log, so a test can check which handlers ran and in what order. The arithmetic
 * of the wait is tested on its own through waitFor, without sleeping. Tests that change limits or
 * signal handling run in a forked child, because those settings belong to the whole process.
 */
#include "base/io/FdSelectManager.h"

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/plat/Exception.h"
#include "base/plat/time.h"
#include "testsupport/ForkedChild.h"

namespace {

// A handler over one end of a socket pair that records what it is told.
struct Probe : io::FdHandler {
  // The inherited fd is closed by the FdHandler destructor and peer by the one below, so a test
  // that closes fd itself has to update the field.
  Probe(std::string name, std::vector<std::string>* log) : name(std::move(name)), log(log) {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    fd = fds[0];
    peer = fds[1];
  }
  ~Probe() override { close(peer); }

  void readable() override {
    log->push_back(name + " r");
    if (onReadable)
      onReadable();
  }
  void writable() override {
    log->push_back(name + " w");
    if (onWritable)
      onWritable();
  }
  void fdManagerDestroyed() override { log->push_back(name + " gone"); }

  // No test reads this byte, so the socket stays readable and select() reports it again in each
  // later pass while read interest remains.
  void makeReadable() { ASSERT_EQ(write(peer, "x", 1), 1); }

  std::string name;
  std::vector<std::string>* log;
  int peer;
  std::function<void()> onReadable;
  std::function<void()> onWritable;
};

// Calls a function when it fires; returns again.
struct TimerProbe : plat::Timer::Callback {
  explicit TimerProbe(std::function<bool()> fn) : fn(std::move(fn)) {}
  bool timerExpired(plat::Timer*) override { return fn(); }
  std::function<bool()> fn;
};

class EventManager : public ::testing::Test {
protected:
  // The returned pointer stays valid as probes grows, because the vector moves only the owning
  // pointers.
  Probe* watch(const std::string& name, bool read, bool write) {
    probes.push_back(std::make_unique<Probe>(name, &log));
    Probe* p = probes.back().get();
    manager.registerHandler(p, true);
    manager.setInterest(p, read, write);
    return p;
  }

  std::vector<std::string> log;
  std::vector<std::unique_ptr<Probe>> probes;
  io::FdSelectManager manager{true};  // destroyed before the handlers, which it tells
};

int64_t elapsedMs(int64_t start) {
  // Rounds down to whole milliseconds, so a result of 6 means that at least 6 ms have passed.
  return (plat::getMonoTime() - start) / plat::ticksPerMs;
}

TEST_F(EventManager, PollWithNothingReadyReturnsFalse) {
  watch("a", true, false);
  EXPECT_FALSE(manager.processEvents(0));
  EXPECT_TRUE(log.empty());
}

TEST_F(EventManager, TimersFireBeforeReadyHandlersInOnePass) {
  Probe* a = watch("a", true, false);
  a->makeReadable();
  TimerProbe due([&] {
    log.push_back("timer");
    return false;
  });
  plat::Timer timer(&due);
  timer.start(0);
  // The timer cuts the wait to zero, yet select() still polls the socket, so both are served in
  // this one pass.
  EXPECT_TRUE(manager.processEvents(0));
  EXPECT_EQ(log, (std::vector<std::string>{"timer", "a r"}));
}

TEST_F(EventManager, OwnTimeoutIsWaitedOneMillisecondLonger) {
  int64_t start = plat::getMonoTime();
  EXPECT_FALSE(manager.processEvents(5));
  // waitFor turns the 5 ms into 6000 us, and select() does not time out early.
  EXPECT_GE(elapsedMs(start), 6);
}

// A timer is waited for to the microsecond, rounded up: a 1 ms batch delay waits 1 ms, not 2.
TEST(EventManagerWait, TimersAreWaitedForToTheMicrosecond) {
  // A tick is 100 ns, so ms is 10000 ticks. One tick more, 10001, rounds up to 1001 us. Against a
  // time-out of 5 ms, 50000 ticks tie and the timer wins with 5000 us, while 50001 ticks lose and
  // the time-out gives 6000 us. The last row needs 64-bit arithmetic.
  const int64_t ms = plat::ticksPerMs;
  struct Case {
    int64_t ticksToTimer;
    int timeoutMs;
    bool limited;
    int64_t us;
    bool boundedByTimer;
  } cases[] = {
      {-1, -1, false, 0, false},
      {-1, 0, true, 0, false},
      {-1, 5, true, 6000, false},  // the caller's own time-out keeps its spare millisecond
      {-1, 1500, true, 1501000, false},
      {0, -1, true, 0, true},  // a 0 ms timer means no wait at all
      {1, -1, true, 1, true},
      {500, -1, true, 50, true},
      {ms, -1, true, 1000, true},
      {ms + 1, -1, true, 1001, true},
      {3 * ms, 100, true, 3000, true},
      {5 * ms, 5, true, 5000, true},
      {5 * ms + 1, 5, true, 6000, false},
      {int64_t(INT32_MAX) * ms, -1, true, int64_t(INT32_MAX) * 1000, true},
  };
  for (const Case& c : cases) {
    io::FdSelectManager::Wait wait = io::FdSelectManager::waitFor(c.ticksToTimer, c.timeoutMs);
    SCOPED_TRACE(testing::Message() << c.ticksToTimer << " ticks, " << c.timeoutMs << " ms");
    EXPECT_EQ(wait.limited, c.limited);
    EXPECT_EQ(wait.boundedByTimer, c.boundedByTimer);
    // An unlimited wait passes a null pointer to select(), so its tv has no meaning to check.
    if (c.limited) {
      EXPECT_EQ(int64_t(wait.tv.tv_sec) * 1000000 + wait.tv.tv_usec, c.us);
      // select() rejects a microsecond part of a full second or more; 1501000 us must be split
      // into 1 s and 501000 us.
      EXPECT_LT(wait.tv.tv_usec, 1000000);
    }
  }
}

// A timer shortens a long wait, and the wait lasts long enough for the timer to be due.
TEST_F(EventManager, NextTimerBoundsTheWait) {
  int fired = 0;
  TimerProbe due([&] {
    ++fired;
    return false;
  });
  plat::Timer timer(&due);
  // Covers a time-out longer than the timer and none at all; the timer must end both waits.
  for (int timeout : {10000, -1}) {
    timer.start(3);
    int64_t start = plat::getMonoTime();
    EXPECT_TRUE(manager.processEvents(timeout));
    // The bound leaves room for a slow machine but is far below the 10000 ms time-out.
    EXPECT_LT(elapsedMs(start), 5000);
  }
  // A wait that ended too early would dispatch before the timer was due and leave the count short.
  EXPECT_EQ(fired, 2);
}

TEST_F(EventManager, ReadyHandlersAreToldOncePerPass) {
  Probe* a = watch("a", true, true);
  a->makeReadable();
  a->onReadable = [&] {
    manager.markReadable(a);  // marked during its own call: served in the next pass
    manager.wakeUp();
  };
  manager.processEvents(0);
  EXPECT_EQ(log, (std::vector<std::string>{"a r", "a w"}));
  log.clear();
  a->onReadable = nullptr;
  // Keeping read interest leaves the mark from the last pass in place; dropping write interest
  // keeps "a w" out of the second log.
  manager.setInterest(a, true, false);
  manager.processEvents(-1);  // data still unread, and marked: one readable call
  EXPECT_EQ(log, (std::vector<std::string>{"a r"}));
}

TEST_F(EventManager, MarkedHandlersRunAfterAWakeUp) {
  // Without interest select() never reports this socket, so the calls below come from the marks
  // alone.
  Probe* a = watch("a", false, false);
  manager.markReadable(a);
  manager.markWritable(a, true);
  manager.wakeUp();
  EXPECT_TRUE(manager.processEvents(-1));
  EXPECT_EQ(log, (std::vector<std::string>{"a r", "a w"}));

  log.clear();
  manager.markWritable(a, true);
  manager.markWritable(a, false);
  // Nothing is watched here, so without the wake-up the unlimited wait would not end.
  manager.wakeUp();
  manager.processEvents(-1);
  EXPECT_TRUE(log.empty());
}

// Whatever handler runs first of two ready ones withdraws the other, which is then not called.
TEST_F(EventManager, HandlerWithdrawnDuringAPassIsNotCalledInIt) {
  struct Case {
    const char* what;
    std::function<void(io::FdSelectManager&, Probe*)> withdraw;
  };
  Case cases[] = {
      {"unregistered", [](io::FdSelectManager& m, Probe* p) { m.registerHandler(p, false); }},
      {"interest cleared", [](io::FdSelectManager& m, Probe* p) { m.setInterest(p, false, false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    Probe* a = watch("a", true, false);
    Probe* b = watch("b", true, false);
    a->makeReadable();
    b->makeReadable();
    // A pass takes handlers by descending address, which the test cannot predict, so each one
    // withdraws the other and exactly one call is expected.
    a->onReadable = [&] { c.withdraw(manager, b); };
    b->onReadable = [&] { c.withdraw(manager, a); };
    manager.processEvents(0);
    EXPECT_EQ(log.size(), 1u);
    manager.registerHandler(a, false);
    manager.registerHandler(b, false);
    // Unregistering does not touch the manager's read set. Without this the sockets, with their
    // bytes unread, would still be watched in the next round.
    manager.setInterest(a, false, false);
    manager.setInterest(b, false, false);
  }
}

TEST_F(EventManager, WritableMarkClearedDuringAPass) {
  // A fresh socket pair has room in its send buffer, so both probes are writable at once.
  Probe* a = watch("a", false, true);
  Probe* b = watch("b", false, true);
  // Write interest stays set; clearing the mark takes the other probe out of the pass under way.
  a->onWritable = [&] { manager.markWritable(b, false); };
  b->onWritable = [&] { manager.markWritable(a, false); };
  manager.processEvents(0);
  EXPECT_EQ(log.size(), 1u);
}

TEST_F(EventManager, ExceptionsFromHandlersLeaveProcessEvents) {
  Probe* a = watch("a", true, false);
  a->makeReadable();
  a->onReadable = [] { throw plat::Exception("handler failed"); };
  EXPECT_THROW(manager.processEvents(0), plat::Exception);
}

TEST_F(EventManager, SelectFailureThrowsAndCallsNoHandler) {
  Probe* a = watch("a", true, false);
  Probe* broken = watch("broken", true, false);
  a->makeReadable();
  // One bad descriptor makes the whole select() call fail, so even the readable probe gets no
  // call.
  close(broken->fd);  // select() reports EBADF
  try {
    manager.processEvents(0);
    ADD_FAILURE() << "no exception";
  } catch (const plat::SystemException& e) {
    EXPECT_EQ(e.errorCode, EBADF);
    // rfind with position 0 tests whether the message starts with "select".
    EXPECT_EQ(std::string(e.message).rfind("select", 0), 0u);
  }
  EXPECT_TRUE(log.empty());
  // Keeps the destructor from closing a number that is already closed and may have been reused.
  broken->fd = -1;
}

TEST(EventManagerLimits, DescriptorsFrom1024AreNeverWatched) {
  auto end = testsupport::runInChild([] {
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    if (limit.rlim_cur < 1100 || setrlimit(RLIMIT_NOFILE, &limit) != 0)
      return 0;  // cannot make such a descriptor here
    // The log is declared first so that it outlives the manager, whose destructor makes the probes
    // write to it.
    std::vector<std::string> log;
    Probe low("low", &log);
    Probe high("high", &log);
    io::FdSelectManager manager(true);
    // Moves the socket to a number above the 1024 that an fd_set can hold. The old number is then
    // closed and the probe owns 1030.
    if (dup2(high.fd, 1030) < 0)
      return 1;
    close(high.fd);
    high.fd = 1030;
    for (Probe* p : {&low, &high}) {
      manager.registerHandler(p, true);
      manager.setInterest(p, true, false);
      p->makeReadable();
    }
    manager.processEvents(0);
    // The exit code tells the failures apart: 1 when the descriptor could not be moved, 2 when the
    // wrong handlers were called.
    return log == std::vector<std::string>{"low r"} ? 0 : 2;
  });
  EXPECT_EQ(end.code, 0);
}

TEST(EventManagerSignals, InterruptedWaitIsAPassWithNothingReady) {
  auto end = testsupport::runInChild([] {
    struct sigaction sa = {};
    // An empty handler lets the signal interrupt select(); the default action of SIGALRM would end
    // the child.
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);  // no SA_RESTART
    itimerval due = {};  // repeats, in case the first one comes before the wait
    due.it_value.tv_usec = 20000;
    due.it_interval.tv_usec = 20000;
    setitimer(ITIMER_REAL, &due, nullptr);
    std::vector<std::string> log;
    Probe idle("idle", &log);
    io::FdSelectManager manager(true);
    // Registered without interest, so only the signal can end the unlimited wait. The call then
    // returns true, because select() gave -1 and not 0.
    manager.registerHandler(&idle, true);
    return manager.processEvents(-1) && log.empty() ? 0 : 1;
  });
  EXPECT_EQ(end.code, 0);
}

TEST(EventManagerLifecycle, DestructionTellsEveryHandlerAndRestoresThePrevious) {
  std::vector<std::string> log;
  // Holds only if earlier tests on this thread have destroyed their managers.
  EXPECT_EQ(io::FdManager::current(), nullptr);
  io::FdSelectManager outer(true);
  Probe a("a", &log), b("b", &log);
  {
    io::FdSelectManager inner(true);
    EXPECT_EQ(io::FdManager::current(), &inner);
    EXPECT_EQ(plat::TimerManager::current(), &inner.timerManager());
    inner.registerHandler(&a, true);
    inner.registerHandler(&b, true);
    // Registering twice keeps one entry, so "b gone" is expected once.
    inner.registerHandler(&b, true);
  }
  // Handlers are told in address order, which varies, so the log is sorted before the comparison.
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"a gone", "b gone"}));
  EXPECT_EQ(io::FdManager::current(), &outer);
  EXPECT_EQ(plat::TimerManager::current(), &outer.timerManager());
}

} // namespace
