// Another X client that changes one root property as fast as it can, in a thread of its own, for
// tests and benchmarks of what such a flood of root events costs the clients that select them;
// and the memory figures of a process, to weigh that cost.
#pragma once

#include <sys/types.h>

#include <X11/Xlib.h>

#include <atomic>
#include <string>
#include <thread>

namespace testsupport {

class RootFlood {
public:
  // Starts flooding at once; throws std::runtime_error when the display cannot be opened.
  RootFlood(const std::string& displayName, const char* property);
  // Stops.
  ~RootFlood();
  RootFlood(const RootFlood&) = delete;
  RootFlood& operator=(const RootFlood&) = delete;

  // Ends the flood once the changes made so far have reached the X server.
  void stop();
  // The changes the X server has taken so far.
  long changes() const { return done; }

private:
  void run();

  Display* display;
  Atom atom;
  std::atomic<bool> stopping{false};
  std::atomic<long> done{0};
  std::thread thread;
};

// Built with AddressSanitizer (as an agent built with the tests then is): Xlib's reading alone,
// each event moved through the sanitizer's memmove, is slower than the X server's sending, so
// such an agent keeps pace with no flood, and each of its round trips takes in what waits at the
// server.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool addressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool addressSanitizer = true;
#else
constexpr bool addressSanitizer = false;
#endif
#else
constexpr bool addressSanitizer = false;
#endif

// A "kB" field of /proc/PID/status (such as "VmRSS" or "VmHWM") in bytes; -1 when unreadable.
long long processMemory(pid_t pid, const char* field);

} // namespace testsupport
