#include "base/plat/unix/Threading.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/plat/Exception.h"

namespace plat {
namespace {

TEST(Mutex, IsRecursiveAndExcludesOtherThreads) {
  Mutex m;
  m.lock();
  m.lock();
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
    while (!flag)
      EXPECT_TRUE(ready.wait(-1));
  }
  signaller.join();
}

TEST(ConditionDeathTest, TimedWaitIsFatal) {
  Mutex m;
  Condition c(&m);
  EXPECT_DEATH(
      {
        m.lock();
        c.wait(10);
      },
      "timeoutMs == -1.*Condition timed wait not implemented yet");
}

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
  RecordingRunnable r;
  Thread t("worker", &r);
  EXPECT_STREQ("worker", t.name);
  EXPECT_EQ(Thread::created, t.getState());
  EXPECT_EQ(pthread_t(0), t.thread);
  t.start();
  t.start();
  EXPECT_EQ(&t, t.join());
  EXPECT_EQ(Thread::joined, t.getState());
  EXPECT_EQ(1, r.runs.load());
  EXPECT_EQ(&t, r.ranOn);
  EXPECT_EQ(&t, r.current) << "current() on a started thread is its own object";
  t.start();
  EXPECT_EQ(&t, t.join()) << "a second join returns the object";
  EXPECT_EQ(1, r.runs.load());
}

TEST(Thread, NeverStartedJoinsAtOnce) {
  Thread t("idle", nullptr);
  EXPECT_EQ(&t, t.join());
  EXPECT_EQ(Thread::joined, t.getState());
  auto* destroyed = new Thread("idle2", nullptr);
  delete destroyed;
}

// Each case throws something from run; the thread still stops and can be joined.
struct Thrower : Thread {
  explicit Thrower(int kind_) : Thread("thrower", nullptr), kind(kind_) {}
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
  for (int kind = 0; kind < 3; ++kind) {
    Thrower t(kind);
    t.start();
    EXPECT_EQ(&t, t.join()) << kind;
    EXPECT_EQ(Thread::joined, t.getState()) << kind;
  }
}

TEST(Thread, CurrentOnAForeignThreadIsOneNativeObject) {
  Thread* first = Thread::current();
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(first, Thread::current());
  EXPECT_STREQ("Native", first->name);
  EXPECT_EQ(Thread::native, first->getState());
  EXPECT_TRUE(pthread_equal(pthread_self(), first->thread));
  EXPECT_EQ(nullptr, first->join());
  first->start();
  EXPECT_EQ(Thread::native, first->getState());
}

TEST(Thread, DeleteOnExitDeletesItselfWithoutJoin) {
  static Mutex m;
  static Condition gone(&m);
  static bool deleted = false;
  static bool exited = false;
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
    void run() override { pthread_setspecific(exitKey, this); }
  };
  auto* t = new SelfDeleting;
  t->setDeleteOnExit();
  {
    std::lock_guard<Mutex> hold(m);
    t->start();
    while (!exited)
      gone.wait();
  }
  EXPECT_TRUE(deleted);
  pthread_key_delete(exitKey);
}

TEST(Thread, RefusedCreationThrowsAndLeavesTheThreadStartable) {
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
  ASSERT_EQ(0, pthread_setattr_default_np(&saved));
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);
  EXPECT_TRUE(threw);
  EXPECT_EQ(Thread::created, t.getState());
  t.start();
  EXPECT_EQ(&t, t.join());
  EXPECT_EQ(1, r.runs.load());
}

} // namespace
} // namespace plat
