/*
 * Covers the screen with an invisible input window on its own X connection and reports pointer
 * events as text. Both events() and pending() read the queue through next() and join the results
 * with append(); the first waits for a number of events, the second takes what the server has
 * already sent.
 */
#include "testsupport/PointerWatcher.h"

#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <stdexcept>

namespace testsupport {

namespace {

// Skipping empty texts keeps unreported events from leaving double blanks.
void append(std::string& joined, const std::string& event) {
  if (!event.empty())
    joined += (joined.empty() ? "" : " ") + event;
}

} // namespace

PointerWatcher::PointerWatcher(const std::string& displayName) {
  client = XOpenDisplay(displayName.c_str());
  if (!client)
    throw std::runtime_error("cannot open " + displayName);
  Screen* screen = DefaultScreenOfDisplay(client);
  XSetWindowAttributes attributes;
  // Keeps a window manager from moving, resizing or framing the window.
  attributes.override_redirect = True;
  attributes.event_mask =
      ButtonPressMask | ButtonReleaseMask | PointerMotionMask | StructureNotifyMask;
  window = XCreateWindow(client, RootWindowOfScreen(screen), 0, 0,
                         static_cast<unsigned>(WidthOfScreen(screen)),
                         static_cast<unsigned>(HeightOfScreen(screen)), 0, CopyFromParent,
                         InputOnly, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
  XMapRaised(client, window);
  XEvent event;
  // Until the window is mapped, pointer events would go to whatever lies below.
  do
    XWindowEvent(client, window, StructureNotifyMask, &event);
  while (event.type != MapNotify);
  XSync(client, False);
}

PointerWatcher::~PointerWatcher() {
  XDestroyWindow(client, window);
  XCloseDisplay(client);
}

std::string PointerWatcher::next() {
  XEvent event;
  // Blocks on an empty queue, so both callers check XPending first.
  XNextEvent(client, &event);
  switch (event.type) {
  case ButtonPress:
    return "+" + std::to_string(event.xbutton.button);
  case ButtonRelease:
    return "-" + std::to_string(event.xbutton.button);
  case MotionNotify:
    return "@" + std::to_string(event.xmotion.x_root) + "," + std::to_string(event.xmotion.y_root);
  default:
    return "";
  }
}

std::string PointerWatcher::events(size_t n, int timeoutMs) {
  std::string joined;
  size_t seen = 0;
  auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (seen < n && std::chrono::steady_clock::now() < limit) {
    if (!XPending(client)) {
      pollfd fd = {ConnectionNumber(client), POLLIN, 0};
      poll(&fd, 1, 50);
      continue;
    }
    std::string event = next();
    // Other events, such as structure changes, are read but do not count towards n.
    if (!event.empty())
      ++seen;
    append(joined, event);
  }
  return joined;
}

std::string PointerWatcher::pending() {
  // The round trip brings in everything the server sent before its reply.
  XSync(client, False);
  std::string joined;
  while (XPending(client))
    append(joined, next());
  return joined;
}

void PointerWatcher::warp(int x, int y) {
  // With no source window the move is unconditional, and x,y are root coordinates. The pending()
  // call then waits for it and discards the resulting events.
  XWarpPointer(client, 0, DefaultRootWindow(client), 0, 0, 0, 0, x, y);
  pending();
}

} // namespace testsupport
