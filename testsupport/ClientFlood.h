// Another X client that makes events for other clients as fast as it can, in a thread of its own,
// for tests and benchmarks of what such a flood costs the clients that receive it; and the memory
// figures of a process, to weigh that cost.
#pragma once

#include <sys/types.h>

#include <X11/Xlib.h>

#include <atomic>
#include <string>
#include <thread>

namespace testsupport {

class ClientFlood {
public:
  enum Kind {
    // One property of the root window rewritten.
    rootProperty,
    // One property of a given window (another client's) rewritten.
    windowProperty,
    // The displayed cursor switched between two cursors: a window covering the screen holds the
    // pointer and its cursor is switched.
    cursor,
    // Top-level windows made and destroyed.
    windows,
    // A selection asked for as STRING into a window of the flood's own (property names the
    // selection): requests for its owner to answer.
    conversions,
  };

  // Starts flooding at once; throws std::runtime_error when the display cannot be opened.
  // property names the property of the property kinds and the selection of conversions; window
  // is windowProperty's.
  ClientFlood(const std::string& displayName, Kind kind, const char* property = "FLOOD",
              Window window = None);
  // Stops.
  ~ClientFlood();
  ClientFlood(const ClientFlood&) = delete;
  ClientFlood& operator=(const ClientFlood&) = delete;

  // Ends the flood once the changes made so far have reached the X server.
  void stop();
  // The changes the X server has taken so far.
  long changes() const { return done; }

private:
  void run();
  void change(long value);

  Display* display;
  Kind kind;
  Window target;
  Atom atom = None;
  Cursor cursors[2] = {None, None};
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
