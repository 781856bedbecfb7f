/*
 * Builds recursive mutexes, condition variables and logged threads on pthreads. A Thread moves
 * from created through started and stopped to joined, with its state guarded by its own mutex.
 * start passes the object to entry, which stores it under a thread-specific key for current, runs
 * it and leaves through endRun, which marks the end and may delete the object. join waits with the
 * mutex released, because endRun needs it to finish.
 */
#include "base/plat/unix/Threading.h"

#include <cxxabi.h>
#include <unistd.h>

#include <exception>
#include <mutex>

#include "base/plat/Assertion.h"
#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
#include "base/plat/strutil.h"

namespace plat {

static LogSrc vlog("Threading");

namespace {

// If the type cannot be set, mutexes made from the attribute are not recursive. The warning goes
// straight to standard error: making a Mutex here would re-enter recursiveMutexAttr while its
// static is still being initialised.
struct RecursiveAttr {
  RecursiveAttr() {
    pthread_mutexattr_init(&attr);
    if (pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) != 0) {
      static const char warning[] =
          "WARNING: system libpthread has no recursive mutexes; deadlock may result.";
      ssize_t ignored = write(STDERR_FILENO, warning, sizeof(warning) - 1);
      (void)ignored;
    }
  }
  ~RecursiveAttr() { pthread_mutexattr_destroy(&attr); }
  pthread_mutexattr_t attr;
};

// The key that holds each thread's Thread object. No destructor function: native objects made by
// Thread::current are kept for good.
pthread_key_t currentThreadKey() {
  static ThreadKey<Thread> holder;
  return holder.key;
}

// The key exists before main, whatever the order in which other units first ask for it.
const pthread_key_t createdAtStartup = currentThreadKey();

} // namespace

pthread_mutexattr_t* recursiveMutexAttr() {
  static RecursiveAttr shared;
  return &shared.attr;
}

Mutex::Mutex() {
  pthread_mutex_init(&mutex, recursiveMutexAttr());
}

Mutex::~Mutex() {
  pthread_mutex_destroy(&mutex);
}

void Mutex::lock() {
  pthread_mutex_lock(&mutex);
}

void Mutex::unlock() {
  pthread_mutex_unlock(&mutex);
}

// Keeps only a pointer, so the mutex has to outlive the condition.
Condition::Condition(Mutex* mutex_) : mutex(mutex_) {
  pthread_cond_init(&cond, nullptr);
}

Condition::~Condition() {
  pthread_cond_destroy(&cond);
}

// pthread_cond_wait may also return without a signal, and the result does not tell, so callers
// loop on their own state.
bool Condition::wait(int timeoutMs) {
  PLAT_ASSERT_MSG(timeoutMs == -1, "Condition timed wait not implemented yet");
  pthread_cond_wait(&cond, &mutex->mutex);
  return true;
}

void Condition::signal() {
  pthread_cond_signal(&cond);
}

void Condition::broadcast() {
  pthread_cond_broadcast(&cond);
}

Runnable::~Runnable() = default;

Thread::Thread(const char* name_, Runnable* runnable_) : name(strDup(name_)), runnable(runnable_) {
  logEvent(100, "created", thread);
}

Thread::Thread(pthread_t id) : name(strDup("Native")), thread(id), state(native) {
  logEvent(100, "native", thread);
}

// join returns at once for a self-deleting thread, which therefore does not wait for itself. The
// name is freed last because logEvent prints it.
Thread::~Thread() {
  logEvent(100, "destroy", thread);
  join();
  logEvent(100, "destroyed", thread);
  delete[] name;
}

void Thread::run() {
  if (runnable)
    runnable->run(this);
}

void Thread::start() {
  // Held across pthread_create, so a short run cannot reach stopped in endRun before thread is
  // stored.
  std::lock_guard<Mutex> hold(mutex);
  if (state != created)
    return;
  state = started;
  int err = pthread_create(&thread, nullptr, entry, this);
  if (err != 0) {
    // A failed pthread_create leaves the handle undefined; 0 makes join skip pthread_join.
    state = created;
    thread = 0;
    throw SystemExceptionFmt("pthread_create(%s)", err, name);
  }
}

void* Thread::entry(void* arg) {
  Thread* self = static_cast<Thread*>(arg);
  // The starting thread may not have stored self->thread yet, so the id is asked for here.
  pthread_t id = pthread_self();
  pthread_setspecific(currentThreadKey(), self);
  try {
    self->logEvent(100, "started", id);
    self->run();
    self->logEvent(100, "stopped", id);
  } catch (const Exception& e) {
    self->logEvent(100, "failed", id, e.message);
  } catch (const std::exception& e) {
    self->logEvent(0, "failed", id, e.what());
  } catch (abi::__forced_unwind&) {
    // pthread_exit or cancellation: the thread still ends as stopped.
    self->endRun(id);
    // glibc aborts the process when a forced unwind is caught and not rethrown.
    throw;
  } catch (...) {
    self->logEvent(0, "failed", id, "exception of unknown type");
  }
  // May delete self, so nothing may use it afterwards.
  self->endRun(id);
  return nullptr;
}

void Thread::endRun(pthread_t id) {
  // Copied out so that the lock is released before delete destroys the mutex.
  bool deleteSelf;
  {
    std::lock_guard<Mutex> hold(mutex);
    state = stopped;
    deleteSelf = deleteOnExit;
  }
  if (deleteSelf) {
    // Later calls of current on this thread must not return the deleted object.
    pthread_setspecific(currentThreadKey(), nullptr);
    pthread_detach(id);
    delete this;
  }
}

Thread* Thread::join() {
  {
    std::lock_guard<Mutex> hold(mutex);
    if (deleteOnExit || state == native)
      return nullptr;
    if (state == joined)
      return this;
  }
  logEvent(100, "join", thread);
  // Zero means never started: there is nothing to wait for, but the state still becomes joined, so
  // a later start does nothing.
  if (thread != 0)
    pthread_join(thread, nullptr);
  {
    std::lock_guard<Mutex> hold(mutex);
    state = joined;
  }
  logEvent(100, "joined", thread);
  return this;
}

void Thread::setDeleteOnExit() {
  std::lock_guard<Mutex> hold(mutex);
  PLAT_ASSERT_MSG(state == created, "%s: deleteOnExit is set before start", name);
  deleteOnExit = true;
}

int Thread::getState() {
  std::lock_guard<Mutex> hold(mutex);
  return state;
}

Thread* Thread::current() {
  pthread_key_t key = currentThreadKey();
  auto* self = static_cast<Thread*>(pthread_getspecific(key));
  if (!self) {
    self = new Thread(pthread_self());
    pthread_setspecific(key, self);
  }
  return self;
}

// Lifecycle lines are best effort: a failure to log never changes what the thread does.
void Thread::logEvent(int level, const char* event, pthread_t id, const char* detail) {
  try {
    // The event is padded to nine characters, the length of "destroyed", so that names line up.
    vlog.logAt(level, "%-9s %s %lx%s%s", event, name, static_cast<unsigned long>(id),
               detail ? ": " : "", detail ? detail : "");
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

} // namespace plat
