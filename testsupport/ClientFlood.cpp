/*
 * Floods other X clients with events from a connection of its own. The constructor prepares the
 * window, atom or cursors its kind needs and then starts a thread, which repeats the kind's change
 * in batches until stop() sets a flag and joins it. After the start only that thread uses the
 * connection, until the destructor closes it.
 */
#include "testsupport/ClientFlood.h"

#include <X11/Xatom.h>
#include <X11/cursorfont.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace testsupport {

ClientFlood::ClientFlood(const std::string& displayName, Kind kind_, const char* property,
                         Window window)
    : kind(kind_), target(window) {
  display = XOpenDisplay(displayName.c_str());
  if (!display)
    throw std::runtime_error("cannot open " + displayName);
  Window root = DefaultRootWindow(display);
  switch (kind) {
  case rootProperty:
    target = root;
    atom = XInternAtom(display, property, False);
    break;
  case windowProperty:
    atom = XInternAtom(display, property, False);
    break;
  case cursor: {
    Screen* screen = DefaultScreenOfDisplay(display);
    XSetWindowAttributes attributes{};
    // Keeps a window manager from intercepting the map and placing or framing the window, which
    // must cover the screen.
    attributes.override_redirect = True;
    target = XCreateWindow(display, root, 0, 0, unsigned(WidthOfScreen(screen)),
                           unsigned(HeightOfScreen(screen)), 0, CopyFromParent, InputOnly,
                           CopyFromParent, CWOverrideRedirect, &attributes);
    XMapRaised(display, target);
    XWarpPointer(display, None, root, 0, 0, 0, 0, WidthOfScreen(screen) / 2,
                 HeightOfScreen(screen) / 2);
    cursors[0] = XCreateFontCursor(display, XC_watch);
    cursors[1] = XCreateFontCursor(display, XC_hand2);
    XSync(display, False);
    break;
  }
  case windows:
    target = root;
    break;
  case conversions:
    target = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
    atom = XInternAtom(display, property, False);
    break;
  }
  // Comes last because the thread reads target, atom and cursors without a lock.
  thread = std::thread([this] { run(); });
}

ClientFlood::~ClientFlood() {
  // The thread must have ended before its connection is closed.
  stop();
  XCloseDisplay(display);
}

void ClientFlood::stop() {
  stopping = true;
  if (thread.joinable())
    thread.join();
}

void ClientFlood::change(long value) {
  switch (kind) {
  case rootProperty:
  case windowProperty:
    // Format 32 makes Xlib read a C long per item, even where long has 64 bits, so the address of
    // value fits.
    XChangeProperty(display, target, atom, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&value), 1);
    break;
  case cursor:
    // Even values show the first cursor and odd ones the second, so each change differs from the
    // one before.
    XDefineCursor(display, target, cursors[value & 1]);
    break;
  case windows:
    XDestroyWindow(display, XCreateSimpleWindow(display, target, 0, 0, 1, 1, 0, 0, 0));
    break;
  case conversions:
    XConvertSelection(display, atom, XA_STRING, atom, target, CurrentTime);
    break;
  }
}

void ClientFlood::run() {
  long value = 0;
  while (!stopping) {
    // A batch, then a round trip: the count is what the server took, and neither the client's
    // own requests nor the events it gets (answers to its conversions) pile up in its buffers.
    const int batch = 1000;
    for (int i = 0; i < batch; ++i, ++value)
      change(value);
    XSync(display, True);
    done += batch;
  }
}

long long processMemory(pid_t pid, const char* field) {
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f)
    return -1;
  char line[256];
  long long kb = -1;
  size_t len = strlen(field);
  // The colon must follow the name directly, so "VmR" does not match the "VmRSS:" line. A figure
  // of 2048 kB returns 2097152; a field not found leaves kb at -1.
  while (fgets(line, sizeof line, f))
    if (strncmp(line, field, len) == 0 && line[len] == ':' &&
        sscanf(line + len + 1, "%lld", &kb) == 1)
      break;
  fclose(f);
  return kb < 0 ? -1 : kb * 1024;
}

} // namespace testsupport
