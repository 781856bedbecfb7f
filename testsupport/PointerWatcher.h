// A second X client for pointer tests: a window over the whole screen that reports the button
// presses, releases and pointer motion it gets.
#pragma once

#include <string>

typedef struct _XDisplay Display;

namespace testsupport {

// Opens its own connection and maps an override-redirect window over the whole screen; the
// window goes with the watcher.
class PointerWatcher {
public:
  explicit PointerWatcher(const std::string& displayName);
  ~PointerWatcher();
  PointerWatcher(const PointerWatcher&) = delete;
  PointerWatcher& operator=(const PointerWatcher&) = delete;

  Display* display() const { return client; }
  // The next n events, as "+B" for a press and "-B" for a release of (logical) button B and
  // "@X,Y" for motion to X,Y, joined by blanks; fewer when they do not come within timeoutMs.
  std::string events(size_t n, int timeoutMs = 20000);
  // Every event that the server sent so far, in the same form (a round trip, no waiting).
  std::string pending();
  // Moves the pointer as a user at the machine would, and waits until the server did it; what
  // the watcher saw before, and of the move itself, is dropped.
  void warp(int x, int y);

private:
  // The text of the next queued event that the watcher reports; empty for any other.
  std::string next();

  Display* client;
  unsigned long window;
};

} // namespace testsupport
