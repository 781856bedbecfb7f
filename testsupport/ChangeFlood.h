// Another X client that repeats one change as fast as it can, in a thread of its own, for tests
// of what a flood of the events that change brings costs the clients that receive them.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace testsupport {

class ChangeFlood {
public:
  // The ith change, made on the flood's own connection.
  using Change = std::function<void(Display* display, long i)>;

  // Opens the connection; throws std::runtime_error when the display cannot be opened.
  explicit ChangeFlood(const std::string& displayName);
  // Stops, then closes the connection (which frees what the test made on it).
  ~ChangeFlood();
  ChangeFlood(const ChangeFlood&) = delete;
  ChangeFlood& operator=(const ChangeFlood&) = delete;

  // The flood's connection, for what the changes need made before they start.
  Display* display() const { return dpy; }
  // Starts flooding, in batches of batchSize changes (the count is always a multiple of it).
  void start(Change change);
  // Ends the flood once the changes made so far have reached the X server.
  void stop();
  // The changes the X server has taken so far.
  long changes() const { return done; }

  static constexpr int batchSize = 1000;

private:
  void run(const Change& change);

  Display* dpy;
  std::atomic<bool> stopping{false};
  std::atomic<long> done{0};
  std::thread thread;
};

} // namespace testsupport
