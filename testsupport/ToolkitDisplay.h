// The toolkit's connection (tx::dpy) opened on an Xvfb, for the tests of X11 code. Test files
// include <gtest/gtest.h> before any X header: Xlib's None and Bool macros break gtest.
#pragma once

#include <cstdlib>

#include "testsupport/Xvfb.h"
#include "uilibs/tx/XDisplay.h"

namespace testsupport {

// Opens tx::dpy on the shared Xvfb, once per test program, and returns that server.
inline Xvfb& toolkitDisplay() {
  Xvfb& server = Xvfb::shared();
  if (!tx::dpy) {
    setenv("DISPLAY", server.displayName().c_str(), 1);
    tx::initDisplay(nullptr);
  }
  return server;
}

// In a forked child: drops the connection inherited from the parent (without a word to the
// server, which the parent still talks to) and opens tx::dpy on server. Atoms the parent interned
// stay cached, so a child on another server uses only predefined atoms.
inline void reopenToolkitDisplay(const Xvfb& server) {
  // Kept reachable, so that a leak check at the child's exit does not report them.
  static Display* inheritedDisplay = tx::dpy;
  static GC inheritedGC = tx::defaultGC;
  static XFontStruct* inheritedFont = tx::defaultFS;
  (void)inheritedDisplay, (void)inheritedGC, (void)inheritedFont;
  tx::dpy = nullptr;
  setenv("DISPLAY", server.displayName().c_str(), 1);
  tx::initDisplay(nullptr);
}

// The id of a window made and destroyed by the shared server's client: gone when the code under
// test uses it, as another client's window can be at any moment.
inline Window vanishedWindow() {
  Display* client = toolkitDisplay().client();
  Window w = XCreateSimpleWindow(client, DefaultRootWindow(client), 0, 0, 1, 1, 0, 0, 0);
  XDestroyWindow(client, w);
  XSync(client, False);
  return w;
}

} // namespace testsupport
