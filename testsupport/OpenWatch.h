// Tells whether anyone opened a file to read or write it: a FIFO, a device or a socket under a
// name that must only be looked at, never opened.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <string>

namespace testsupport {

class OpenWatch {
public:
  // Watches the node path names (a link itself, not its target). An O_PATH descriptor does not
  // count as an open.
  explicit OpenWatch(const std::string& path) : fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd >= 0 && inotify_add_watch(fd, path.c_str(), IN_OPEN | IN_DONT_FOLLOW) < 0) {
      close(fd);
      fd = -1;
    }
  }
  ~OpenWatch() {
    if (fd >= 0)
      close(fd);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // Whether the watch could be set up.
  bool ok() const { return fd >= 0; }
  // Whether the node was opened since the watch began.
  bool opened() {
    char buf[4096] __attribute__((aligned(__alignof__(inotify_event))));
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
      for (char* p = buf; p < buf + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        seen = seen || (event->mask & IN_OPEN);
        p += sizeof(inotify_event) + event->len;
      }
    }
    return seen;
  }

private:
  int fd;
  bool seen = false;
};

} // namespace testsupport
