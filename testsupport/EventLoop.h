// Drives a select() event manager from a test until a condition holds.
#pragma once

#include <chrono>
#include <functional>

#include "base/io/FdSelectManager.h"
#include "testsupport/WaitFor.h"

namespace testsupport {

// Runs passes of at most 50 ms until done() holds (true) or limitMs has passed (false).
inline bool runLoopUntil(io::FdSelectManager& manager, const std::function<bool()>& done,
                         int limitMs = waitLimitMs) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit)
      return false;
    manager.processEvents(50);
  }
  return true;
}

// Runs passes that return at once until a pass finds nothing to do.
inline void runLoopIdle(io::FdSelectManager& manager) {
  while (manager.processEvents(0)) {
  }
}

} // namespace testsupport
