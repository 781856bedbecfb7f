/*
 * Opens a separate X connection with a focused window and turns the key events arriving there into
 * text. The constructor returns once the server has processed the focus request, so keys sent
 * afterwards can be collected with keys(). The held keys are asked of the server directly,
 * independent of the event queue.
 */
#include "testsupport/KeyWatcher.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace testsupport {

namespace {

// XKeysymToString's name; Unicode keysyms by hand, as Xlib allocates their names for good.
std::string keysymName(KeySym keysym) {
  // Keysyms from 0x01000000 up carry the code point in their low 24 bits: 0x010020AC gives
  // "U20AC".
  if ((keysym & 0xff000000) == 0x01000000) {
    char unicode[16];
    snprintf(unicode, sizeof(unicode), "U%04lX", keysym & 0xffffff);
    return unicode;
  }
  const char* name = XKeysymToString(keysym);
  return name ? name : "?";
}

} // namespace

KeyWatcher::KeyWatcher(const std::string& displayName) {
  // The setting is global to Xlib and read when a display is opened, so it is switched back right
  // after for other connections.
  XkbIgnoreExtension(True);
  client = XOpenDisplay(displayName.c_str());
  XkbIgnoreExtension(False);
  if (!client)
    throw std::runtime_error("cannot open " + displayName);
  window = XCreateSimpleWindow(client, DefaultRootWindow(client), 0, 0, 200, 200, 0, 0, 0);
  XSelectInput(client, window, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
  XMapRaised(client, window);
  XEvent event;
  // Focusing a window that is not yet viewable is a BadMatch error, hence the wait.
  do
    XWindowEvent(client, window, StructureNotifyMask, &event);
  while (event.type != MapNotify);
  XSetInputFocus(client, window, RevertToPointerRoot, CurrentTime);
  XSync(client, False);
}

KeyWatcher::~KeyWatcher() {
  XSetInputFocus(client, PointerRoot, RevertToPointerRoot, CurrentTime);
  XDestroyWindow(client, window);
  XCloseDisplay(client);
}

std::string KeyWatcher::keys(size_t n, int timeoutMs) {
  std::vector<std::string> seen;
  auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (seen.size() < n && std::chrono::steady_clock::now() < limit) {
    if (!XPending(client)) {
      pollfd fd = {ConnectionNumber(client), POLLIN, 0};
      // Waits at most 50 ms at a time, so the time limit is checked again even if nothing arrives.
      poll(&fd, 1, 50);
      continue;
    }
    XEvent event;
    XNextEvent(client, &event);
    if (event.type == MappingNotify) {
      // Without this, later lookups would use the old cached mapping. The event does not count
      // towards n.
      XRefreshKeyboardMapping(&event.xmapping);
    } else if (event.type == KeyPress || event.type == KeyRelease) {
      KeySym keysym = NoSymbol;
      char text[16];
      XLookupString(&event.xkey, text, sizeof(text), &keysym, nullptr);
      seen.push_back(std::string(event.type == KeyPress ? "+" : "-") + keysymName(keysym));
    }
  }
  std::string joined;
  for (const std::string& key : seen)
    joined += (joined.empty() ? "" : " ") + key;
  return joined;
}

std::vector<int> KeyWatcher::heldKeycodes() const {
  char map[32];
  XQueryKeymap(client, map);
  std::vector<int> held;
  for (int keycode = 0; keycode < 256; ++keycode) {
    // One bit per keycode, lowest bit first: keycode 38 is bit 6 of byte 4.
    if (map[keycode / 8] & (1 << (keycode % 8)))
      held.push_back(keycode);
  }
  return held;
}

} // namespace testsupport
