/*
 * Drives the mutex, condition and thread classes through real threads and checks both their state
 * and the exact lifecycle lines they log. ThreadLogging routes those lines to one shared
 * ThreadLog, and each comparison takes the lines gathered so far and leaves the log empty. Since a
 * thread and its joiner both log, the tests that compare a started thread's lines wait for the
 * stopped state before they join, which fixes the order. Further cases cover escaping exceptions,
 * native objects, self-deletion and a refused pthread_create.
 */
#include "base/plat/unix/Threading.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/plat/Exception.h"
#include "base/plat/LogDest.h"
#include "testsupport/LogCapture.h"

namespace plat {
namespace {

TEST(Mutex, IsRecursiveAndExcludesOtherThreads) {
  Mutex m;
  m.lock();
  m.lock();
  // A trylock on the holding thread would succeed on a recursive mutex, so a second thread has to
  // ask. It unlocks again when it got the mutex, which leaves the count as it was.
  auto tryFromOtherThread = [&m] {
    int result = -1;
    std::thread other([&] {
      result = pthread_mutex_trylock(&m.mutex);
      if (result == 0)
        pthread_mutex_unlock(&m.mutex);
    });
    other.join();
    return result;
  };
  EXPECT_EQ(EBUSY, tryFromOtherThread());
  m.unlock();
  EXPECT_EQ(EBUSY, tryFromOtherThread()) << "released after one unlock of two";
  m.unlock();
  EXPECT_EQ(0, tryFromOtherThread());
  EXPECT_EQ(recursiveMutexAttr(), recursiveMutexAttr());
}

TEST(Mutex, NestedHoldersSerialiseTwoThreads) {
  Mutex m;
  long counter = 0;
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      std::lock_guard<Mutex> outer(m);
      std::lock_guard<Mutex> inner(m);
      // Reading and writing in two steps makes a lost update likely if the mutex failed to exclude
      // the other thread. With exclusion the total is 2 * 20000 = 40000.
      long seen = counter;
      counter = seen + 1;
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(40000, counter);
}

TEST(Condition, WaitReturnsWhenSignalled) {
  Mutex m;
  Condition ready(&m);
  bool flag = false;
  std::thread signaller([&] {
    std::lock_guard<Mutex> hold(m);
    flag = true;
    ready.signal();
  });
  {
    std::lock_guard<Mutex> hold(m);
    // The flag covers both orders: if the signaller ran first, the wait is skipped and the missed
    // signal does not matter. The loop also absorbs wakeups without a signal.
    while (!flag)
      EXPECT_TRUE(ready.wait(-1));
  }
  signaller.join();
}

TEST(ConditionDeathTest, TimedWaitIsFatal) {
  Mutex m;
  Condition c(&m);
  // The statement runs in a child process, so the lock taken in it is never held here. The pattern
  // expects the failed condition as well as the message.
  EXPECT_DEATH(
      {
        m.lock();
        c.wait(10);
      },
      "timeoutMs == -1.*Condition timed wait not implemented yet");
}

// Records the "Threading" lines as "level|text" under a lock: a thread and its joiner log from
// two threads.
struct ThreadLog : LogDest {
  // The name by which the routing string in ThreadLogging refers to this destination.
  ThreadLog() : LogDest("threadlog") {}
  void write(int level, const char* logName, const char* text) override {
    std::lock_guard<Mutex> hold(mutex);
    // Lines from other log sources are dropped, so they cannot disturb the exact comparisons.
    if (strcmp(logName, "Threading") == 0)
      lines.push_back(std::to_string(level) + "|" + text);
  }
  std::vector<std::string> take() {
    std::lock_guard<Mutex> hold(mutex);
    // Copying and emptying happen under one lock, so a line logged meanwhile lands either in this
    // result or in the next.
    return std::exchange(lines, {});
  }
  Mutex mutex;
  std::vector<std::string> lines;
};

// Routes the "Threading" source to the log for one test; the log starts empty.
struct ThreadLogging {
  // Lines left by earlier tests are discarded, since the destination is shared. The limit 200 lies
  // above the level 100 of the ordinary lifecycle lines.
  ThreadLogging() : log(instance()), routing("Threading:threadlog:200") { log.take(); }
  static ThreadLog& instance() {
    static ThreadLog dest;
    return dest;
  }
  // Declared before routing, so the destination exists by the time the routing string names it.
  ThreadLog& log;
  testsupport::LogRouting routing;
};

// "level|event-and-name id[: detail]", the event and name given as logged, with the padding.
std::string line(int level, const std::string& eventAndName, pthread_t id,
                 const std::string& detail = "") {
  // Room for a space, the 16 hex digits of a 64-bit id and the terminator, 18 characters in all.
  char hex[32];
  snprintf(hex, sizeof(hex), " %lx", static_cast<unsigned long>(id));
  return std::to_string(level) + "|" + eventAndName + hex + (detail.empty() ? "" : ": " + detail);
}

// Joining right after start would log "join" while the thread may still be logging "started".
void waitUntilStopped(Thread& t) {
  // entry logs its last line before endRun sets stopped, so the run's lines are complete when this
  // returns. Call it after start and before join: a thread that is already joined would keep the
  // loop going forever.
  while (t.getState() != Thread::stopped)
    sched_yield();
}

// ranOn and current are plain pointers written on the started thread, so they may be read only
// after join, which orders the two threads.
struct RecordingRunnable : Runnable {
  void run(Thread* thread) override {
    ++runs;
    ranOn = thread;
    current = Thread::current();
  }
  std::atomic<int> runs{0};
  Thread* ranOn = nullptr;
  Thread* current = nullptr;
};

TEST(Thread, RunsTheRunnableOnceAndJoins) {
  ThreadLogging logging;
  RecordingRunnable r;
  pthread_t id;
  {
    Thread t("worker", &r);
    EXPECT_STREQ("worker", t.name);
    EXPECT_EQ(Thread::created, t.getState());
    EXPECT_EQ(pthread_t(0), t.thread);
    t.start();
    // The second call finds the state past created and returns, which the single run counted below
    // confirms.
    t.start();
    // Kept because the lines logged by the destructor are compared after t is gone.
    id = t.thread;
    waitUntilStopped(t);
    EXPECT_EQ(&t, t.join());
    EXPECT_EQ(Thread::joined, t.getState());
    EXPECT_EQ(1, r.runs.load());
    EXPECT_EQ(&t, r.ranOn);
    EXPECT_EQ(&t, r.current) << "current() on a started thread is its own object";
    // The created line shows id 0 because no OS thread exists at that point.
    EXPECT_EQ((std::vector<std::string>{line(100, "created   worker", 0),
                                        line(100, "started   worker", id),
                                        line(100, "stopped   worker", id),
                                        line(100, "join      worker", id),
                                        line(100, "joined    worker", id)}),
              logging.log.take());
    // Joined is final: start acts only on the created state, so the object cannot run again.
    t.start();
    EXPECT_EQ(&t, t.join()) << "a second join returns the object";
    EXPECT_EQ(1, r.runs.load());
    EXPECT_TRUE(logging.log.take().empty()) << "nothing logged by a later join";
  }
  EXPECT_EQ((std::vector<std::string>{line(100, "destroy   worker", id),
                                      line(100, "destroyed worker", id)}),
            logging.log.take());
}

TEST(Thread, NeverStartedJoinsAtOnce) {
  ThreadLogging logging;
  Thread t("idle", nullptr);
  EXPECT_EQ(&t, t.join());
  EXPECT_EQ(Thread::joined, t.getState());
  logging.log.take();
  // Here the destructor does the joining, so the join lines fall between destroy and destroyed.
  // All of them show id 0, as no OS thread was ever made.
  delete new Thread("idle2", nullptr);
  EXPECT_EQ((std::vector<std::string>{line(100, "created   idle2", 0),
                                      line(100, "destroy   idle2", 0),
                                      line(100, "join      idle2", 0),
                                      line(100, "joined    idle2", 0),
                                      line(100, "destroyed idle2", 0)}),
            logging.log.take());
}

// Each case throws something from run; the thread still stops and can be joined.
struct Thrower : Thread {
  explicit Thrower(int kind_) : Thread("thrower", nullptr), kind(kind_) {}
  // Joining in ~Thread would come too late: by then kind is gone and run no longer resolves to
  // this override.
  ~Thrower() override { join(); }
  void run() override {
    switch (kind) {
    case 0:
      throw Exception("plain failure");
    case 1:
      throw std::runtime_error("std failure");
    default:
      throw 42;
    }
  }
  int kind;
};

TEST(Thread, ExceptionsFromRunStopTheThread) {
  ThreadLogging logging;
  // A planned failure is a debug line; anything else is an error.
  struct Case {
    int level;
    const char* detail;
  } cases[] = {{100, "plain failure"}, {0, "std failure"}, {0, "exception of unknown type"}};
  for (int kind = 0; kind < 3; ++kind) {
    // Drops the destroy lines that the previous round's object logged when it left scope.
    logging.log.take();
    Thrower t(kind);
    t.start();
    waitUntilStopped(t);
    // The failed line takes the place of stopped, and its level depends on the exception type.
    EXPECT_EQ((std::vector<std::string>{line(100, "created   thrower", 0),
                                        line(100, "started   thrower", t.thread),
                                        line(cases[kind].level, "failed    thrower", t.thread,
                                             cases[kind].detail)}),
              logging.log.take());
    EXPECT_EQ(&t, t.join()) << kind;
    EXPECT_EQ(Thread::joined, t.getState()) << kind;
    EXPECT_EQ((std::vector<std::string>{line(100, "join      thrower", t.thread),
                                        line(100, "joined    thrower", t.thread)}),
              logging.log.take())
        << "no stopped line after a failure";
  }
}

TEST(Thread, CurrentOnAForeignThreadIsOneNativeObject) {
  ThreadLogging logging;
  Thread* first = Thread::current();
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(first, Thread::current());
  EXPECT_STREQ("Native", first->name);
  EXPECT_EQ(Thread::native, first->getState());
  EXPECT_TRUE(pthread_equal(pthread_self(), first->thread));
  // Native threads are not joined: join returns null and, as the next lines show, start leaves the
  // state alone.
  EXPECT_EQ(nullptr, first->join());
  first->start();
  EXPECT_EQ(Thread::native, first->getState());

  logging.log.take();
  // A separate object is deleted, not first, which stays stored under the key for later calls of
  // current. Its destructor logs no join lines because join returns early for native.
  delete new Thread(pthread_self());
  EXPECT_EQ((std::vector<std::string>{line(100, "native    Native", pthread_self()),
                                      line(100, "destroy   Native", pthread_self()),
                                      line(100, "destroyed Native", pthread_self())}),
            logging.log.take());
}

TEST(Thread, DeleteOnExitDeletesItselfWithoutJoin) {
  // Static because a lambda passed as a pthread function pointer cannot capture, and a local class
  // cannot use the test's automatic variables. They are reset below in case the test runs more
  // than once in a process.
  static Mutex m;
  static Condition gone(&m);
  static bool deleted = false;
  static bool exited = false;
  deleted = exited = false;
  // The destructor of a thread-specific value runs once the thread has finished everything,
  // the base destructor's log lines included; only then may the test (and the process) end.
  static pthread_key_t exitKey;
  ASSERT_EQ(0, pthread_key_create(&exitKey, [](void*) {
              std::lock_guard<Mutex> hold(m);
              exited = true;
              gone.signal();
            }));
  struct SelfDeleting : Thread {
    SelfDeleting() : Thread("selfdeleting", nullptr) {}
    ~SelfDeleting() override {
      std::lock_guard<Mutex> hold(m);
      deleted = true;
    }
    // Any non-null value will do, as the key's destructor function is not called for null. The
    // pointer is dangling by the time that function gets it, and it is ignored there.
    void run() override { pthread_setspecific(exitKey, this); }
  };
  auto* t = new SelfDeleting;
  t->setDeleteOnExit();
  {
    // Held over start, so ~SelfDeleting, which needs m, cannot destroy the object while start is
    // still using it. The wait then lets go of m.
    std::lock_guard<Mutex> hold(m);
    t->start();
    while (!exited)
      gone.wait();
  }
  EXPECT_TRUE(deleted);
  // Deleted only after exited is set: pthreads does not call the destructor function of a key that
  // is already gone.
  pthread_key_delete(exitKey);
}

TEST(Thread, RefusedCreationThrowsAndLeavesTheThreadStartable) {
  // Thread::start passes no attributes to pthread_create, so the process-wide defaults are the way
  // to make it fail. They are saved here and put back before the second start.
  pthread_attr_t saved, huge;
  ASSERT_EQ(0, pthread_getattr_default_np(&saved));
  ASSERT_EQ(0, pthread_attr_init(&huge));
  // A default stack far larger than any address space makes pthread_create refuse.
  ASSERT_EQ(0, pthread_attr_setstacksize(&huge, size_t(1) << 50));
  ASSERT_EQ(0, pthread_setattr_default_np(&huge));
  RecordingRunnable r;
  Thread t("refused", &r);
  bool threw = false;
  try {
    t.start();
  } catch (const SystemException& e) {
    threw = true;
    EXPECT_NE(nullptr, strstr(e.message, "pthread_create(refused)")) << e.message;
    EXPECT_NE(0, e.errorCode);
  }
  // Restored before the expectations, so that the retry, and threads of later tests, get a normal
  // stack.
  ASSERT_EQ(0, pthread_setattr_default_np(&saved));
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);
  EXPECT_TRUE(threw);
  // The failed start rolled the state back, which is what lets the next call create the thread.
  EXPECT_EQ(Thread::created, t.getState());
  t.start();
  EXPECT_EQ(&t, t.join());
  EXPECT_EQ(1, r.runs.load());
}

} // namespace
} // namespace plat
