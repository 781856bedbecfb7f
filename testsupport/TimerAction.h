// A timer callback that runs a function once when the timer fires.
#pragma once

#include <functional>

#include "base/plat/Timer.h"

namespace testsupport {

struct TimerAction : plat::Timer::Callback {
  explicit TimerAction(std::function<void()> fn) : fn(std::move(fn)) {}
  bool timerExpired(plat::Timer*) override {
    fn();
    return false;
  }
  std::function<void()> fn;
};

} // namespace testsupport
