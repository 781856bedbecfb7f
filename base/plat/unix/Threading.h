// Threads and recursive mutexes: every mutex of the system is made from one recursive attribute,
// and a thread-specific key finds the Thread object of the calling thread.
#pragma once

#include <pthread.h>

namespace plat {

// The one process-wide attribute of type PTHREAD_MUTEX_RECURSIVE, built on first use.
pthread_mutexattr_t* recursiveMutexAttr();

// A recursive mutex: the holder may lock it again and releases it after as many unlocks.
// It is BasicLockable, so std::lock_guard<plat::Mutex> holds it for a scope.
class Mutex {
public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock();
  void unlock();

  pthread_mutex_t mutex;
};

// A condition variable over the Mutex that guards the waited-for state.
class Condition {
public:
  explicit Condition(Mutex* mutex);
  ~Condition();
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  // The caller holds the mutex exactly once. Only timeoutMs == -1 (no limit) is supported; any
  // other value is a fatal assertion. Returns true when signalled.
  bool wait(int timeoutMs = -1);
  void signal();
  void broadcast();

  Mutex* mutex;
  pthread_cond_t cond;
};

// A thread-specific key that holds one T* per thread: how per-thread singletons (the current
// Thread, timer manager, event manager) are found. Deleted when the object is destroyed; it has
// no destructor function, so values left in it are not freed.
template <typename T>
class ThreadKey {
public:
  ThreadKey() { pthread_key_create(&key, nullptr); }
  ~ThreadKey() { pthread_key_delete(key); }
  ThreadKey(const ThreadKey&) = delete;
  ThreadKey& operator=(const ThreadKey&) = delete;

  T* get() const { return static_cast<T*>(pthread_getspecific(key)); }
  void set(T* value) const { pthread_setspecific(key, value); }

  pthread_key_t key;
};

class Thread;

// What a Thread runs when no derived class overrides Thread::run.
class Runnable {
public:
  virtual ~Runnable();
  virtual void run(Thread* thread) = 0;
};

// A named OS thread with a logged lifecycle: created, started, stopped, joined (or native for a
// thread this class did not create).
//
// Failures: start throws SystemException "pthread_create(<name>)" when the OS refuses the thread;
// the object is then back in the created state, still owned by the caller (even when marked
// deleteOnExit), and may be started again or destroyed. An exception that escapes run ends the
// run and is logged as "failed" with its text: a plat::Exception at debug level, anything else
// (std::exception or an unknown type) at error level, since no caller planned for it. The thread
// then stops normally and can be joined; nothing escapes the thread's entry, so no exception ever
// reaches std::terminate from here.
//
// A class derived from Thread that overrides run must join in its own destructor, before its
// members go away.
class Thread {
public:
  enum State { created = 0, started = 1, stopped = 2, joined = 3, native = 4 };

  Thread(const char* name, Runnable* runnable);
  // The object for an existing thread that this class did not create.
  explicit Thread(pthread_t id);
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Creates the OS thread; only the first call on a created thread has an effect.
  void start();
  // Waits for the OS thread; null for a native object or one marked deleteOnExit.
  Thread* join();
  // The object then deletes itself when its run ends and is never joined. Only for a thread that
  // has not been started.
  void setDeleteOnExit();
  int getState();

  // The calling thread's object; a thread not started here gets a native object, kept for good.
  static Thread* current();

  // Calls the runnable's run with this object, when there is one.
  virtual void run();

  char* name;
  pthread_t thread = 0;
  Runnable* runnable = nullptr;
  Mutex mutex;
  int state = created;
  bool deleteOnExit = false;

private:
  static void* entry(void* arg);
  // Marks the run stopped on the thread itself; deletes the object when it is marked deleteOnExit.
  void endRun(pthread_t id);
  void logEvent(int level, const char* event, pthread_t id, const char* detail = nullptr);
};

} // namespace plat
