// The per-thread schedule of running timers, driven by the thread's event loop.
#pragma once

#include <cstdint>

#include "base/plat/CircularVector.h"
#include "base/plat/NonCopyable.h"
#include "base/plat/Timer.h"

namespace plat {

class TimerManager : NonCopyable {
public:
  // Becomes the thread's current manager; only a nested one may stand on another.
  explicit TimerManager(bool nested = false);
  // Stops every timer it holds and makes the previous manager current again.
  virtual ~TimerManager();

  static TimerManager* current();
  static TimerManager* currentOrNull();

  // Ticks (100 ns) until the first timer is due, 0 when one is due, -1 with no timer. nowOut
  // receives the time read. A loop that can wait finer than a millisecond waits this long.
  int64_t ticksUntilNext(int64_t* nowOut = nullptr);
  // The same in milliseconds, rounded up and at most INT_MAX.
  int msUntilNext(int64_t* nowOut = nullptr);
  // Fires the due timers in due order and re-arms those whose callbacks ask for it. Returns 0
  // after firing, -1 with no timer, else the milliseconds (at least 1) until the first is due.
  // An exception from a callback passes on; the timers that were due and not yet called stay
  // scheduled and fire on the next call.
  int process();

  TimerManager* previous = nullptr;
  // Waiting timers sorted by due; equal due times keep their insertion order.
  Timer* head = nullptr;
  Timer* tail = nullptr;
  // Timers the current process() call has taken off the list and not yet fired.
  CircularVector<Timer*> dueQueue;

private:
  friend class Timer;
  void insert(Timer* timer, int64_t due);
  void remove(Timer* timer);
  void unlink(Timer* timer);
  // Puts the timers still in the due queue back at the front of the list.
  void requeue();
};

} // namespace plat
