// Millisecond timers embedded in their owners and fired by the thread's timer manager.
#pragma once

#include <cstdint>

#include "base/plat/NonCopyable.h"

namespace plat {

class TimerManager;

class Timer : NonCopyable {
public:
  // Told on the timer's thread when the timer fires.
  class Callback {
  public:
    virtual ~Callback() = default;
    // true runs the timer again after its interval (unless the callback restarted it itself).
    virtual bool timerExpired(Timer* timer) = 0;
  };

  explicit Timer(Callback* callback) : callback(callback) {}
  ~Timer() { stop(); }

  // (Re)schedules the timer ms milliseconds from now on the calling thread's timer manager.
  void start(int ms);
  // A timer waiting to fire in the current process() call does not fire.
  void stop();
  // Ticks (100 ns) until due; negative when overdue.
  int64_t remaining() const;

  // Links in the manager's list; both null when the timer is not in it.
  Timer* next = nullptr;
  Timer* prev = nullptr;
  // Monotonic ticks.
  int64_t due = 0;
  // Milliseconds, from the last start.
  int interval = 0;
  Callback* callback;
  // The manager holding the timer; null exactly when the timer is stopped.
  TimerManager* manager = nullptr;
};

} // namespace plat
