// A second X client for keyboard tests: a focused window that reports the key events it gets.
#pragma once

#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace testsupport {

// Opens its own connection, which reads the core keyboard mapping (Xlib's XKEYBOARD cache can
// miss a second mapping change that comes right after a first), maps a window and gives it the
// input focus; the focus goes back to the pointer root when the watcher goes.
class KeyWatcher {
public:
  explicit KeyWatcher(const std::string& displayName);
  ~KeyWatcher();
  KeyWatcher(const KeyWatcher&) = delete;
  KeyWatcher& operator=(const KeyWatcher&) = delete;

  Display* display() const { return client; }
  // The next n key events, as "+name" for a press and "-name" for a release joined by blanks,
  // each keysym looked up with the event's modifier state; fewer when they do not come within
  // timeoutMs.
  std::string keys(size_t n, int timeoutMs = 20000);
  // The keycodes the server holds down now.
  std::vector<int> heldKeycodes() const;

private:
  Display* client;
  unsigned long window;
};

} // namespace testsupport
