#include "base/plat/TimerManager.h"

#include <climits>

#include "base/plat/Assertion.h"
#include "base/plat/LogSrc.h"
#include "base/plat/time.h"
#include "base/plat/unix/Threading.h"

namespace plat {

static LogSrc vlog("TimerManager");

namespace {

// The thread's current manager.
ThreadKey<TimerManager> thrKey;

TimerManager* threadInstance() {
  return thrKey.get();
}

// (due - now) in milliseconds, rounded up and kept within 0..INT_MAX.
int msUntil(int64_t due, int64_t now) {
  int64_t ms = (due - now + ticksPerMs - 1) / ticksPerMs;
  return ms <= 0 ? 0 : ms >= INT_MAX ? INT_MAX : static_cast<int>(ms);
}

} // namespace

void Timer::start(int ms) {
  if (manager)
    manager->remove(this);
  interval = ms;
  TimerManager::current()->insert(this, getMonoTime() + static_cast<int64_t>(ms) * ticksPerMs);
}

void Timer::stop() {
  if (manager)
    manager->remove(this);
}

int64_t Timer::remaining() const {
  return due - getMonoTime();
}

TimerManager::TimerManager(bool nested) {
  TimerManager* thrInst = threadInstance();
  PLAT_ASSERT(nested || !thrInst);
  previous = thrInst;
  thrKey.set(this);
}

TimerManager::~TimerManager() {
  while (head)
    remove(head);
  while (!dueQueue.empty())
    dueQueue.popFront()->manager = nullptr;
  TimerManager* thrInst = threadInstance();
  PLAT_ASSERT(thrInst == this);
  thrKey.set(previous);
}

TimerManager* TimerManager::current() {
  TimerManager* thrInst = threadInstance();
  PLAT_ASSERT(thrInst);
  return thrInst;
}

TimerManager* TimerManager::currentOrNull() {
  return threadInstance();
}

void TimerManager::insert(Timer* timer, int64_t due) {
  timer->due = due;
  timer->manager = this;
  // Most timers go at or near the end, so look for the place from there: after the last timer
  // that is due no later than this one.
  Timer* before = tail;
  while (before && before->due > due)
    before = before->prev;
  timer->prev = before;
  timer->next = before ? before->next : head;
  (timer->next ? timer->next->prev : tail) = timer;
  (before ? before->next : head) = timer;
}

void TimerManager::unlink(Timer* timer) {
  (timer->prev ? timer->prev->next : head) = timer->next;
  (timer->next ? timer->next->prev : tail) = timer->prev;
  timer->next = timer->prev = nullptr;
}

void TimerManager::remove(Timer* timer) {
  if (timer == head || timer->prev)
    unlink(timer);
  for (int i = 0; i < dueQueue.size(); ++i) {
    if (dueQueue[i] == timer) {
      dueQueue.removeAt(i);
      break;
    }
  }
  timer->manager = nullptr;
}

void TimerManager::requeue() {
  while (!dueQueue.empty()) {
    Timer* timer = dueQueue.popBack();
    timer->prev = nullptr;
    timer->next = head;
    (head ? head->prev : tail) = timer;
    head = timer;
  }
}

int64_t TimerManager::ticksUntilNext(int64_t* nowOut) {
  if (!head)
    return -1;
  int64_t now = getMonoTime();
  if (nowOut)
    *nowOut = now;
  return head->due > now ? head->due - now : 0;
}

int TimerManager::msUntilNext(int64_t* nowOut) {
  int64_t ticks = ticksUntilNext(nowOut);
  return ticks < 0 ? -1 : msUntil(ticks, 0);
}

int TimerManager::process() {
  if (!head && dueQueue.empty())
    return -1;
  int64_t now = getMonoTime();
  if (dueQueue.empty() && head->due > now)
    return msUntil(head->due, now);
  // A call made from inside a callback goes on with the timers its caller had not fired yet.
  while (head && head->due <= now) {
    Timer* timer = head;
    unlink(timer);
    dueQueue.push(timer);
  }
  try {
    while (!dueQueue.empty()) {
      Timer* timer = dueQueue.popFront();
      timer->manager = nullptr;
      if (timer->callback->timerExpired(timer) && !timer->manager) {
        int64_t next = timer->due + static_cast<int64_t>(timer->interval) * ticksPerMs;
        int64_t later = getMonoTime();
        // A timer that fell a whole interval behind skips the runs it missed.
        insert(timer, next > later ? next : later + static_cast<int64_t>(timer->interval) * ticksPerMs);
      }
    }
  } catch (...) {
    requeue();
    throw;
  }
  return 0;
}

} // namespace plat
