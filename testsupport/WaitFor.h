// Waits in a test for a condition that another process, thread or server brings about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Generous enough for a loaded machine running a sanitizer build: a test that passes waits
// only as long as the condition takes.
constexpr int waitLimitMs = 30000;

// Polls done() every few milliseconds until it holds (true) or limitMs has passed (false, after
// one last look).
inline bool waitFor(const std::function<bool()>& done, int limitMs = waitLimitMs) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit)
      return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

} // namespace testsupport
