/*
 * Builds the body of a child process that switches to another account, opens X connections and
 * leaves windows behind for the parent to find. Each connection is synced before the next is
 * opened, and an optional owner property on the root goes last, over the last connection made.
 */
#include "testsupport/DesktopWindows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <grp.h>
#include <unistd.h>

namespace testsupport {

std::function<std::string()> windowsOfUser(uid_t uid, const std::string& display, int children,
                                           long declared, int connections) {
  return [=] {
    // Groups go before the uid, because a process that has given up root may no longer change
    // them.
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0)
      return std::string("no uid");
    Display* last = nullptr;
    // Never closed: the connections last as long as the child.
    for (int c = 0; c < connections; c++) {
      Display* dpy = XOpenDisplay(display.c_str());
      if (!dpy)
        return std::string("no display");
      Window root = DefaultRootWindow(dpy);
      Window w = XCreateSimpleWindow(dpy, root, 0, 0, 10, 10, 0, 0, 0);
      // Xlib takes format 32 data as an array of long, even where long has 64 bits.
      long pid = getpid();
      XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32,
                      PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
      for (int i = 0; i < children; i++)
        XCreateSimpleWindow(dpy, w, 0, 0, 1, 1, 0, 0, 0);
      if (children)
        XLowerWindow(dpy, w);
      XSync(dpy, False);
      last = dpy;
    }
    long owner = declared;
    // With connections at 0 there is no display to declare through, so the result is still
    // "ready".
    if (owner != -1 && last) {
      XChangeProperty(last, DefaultRootWindow(last), XInternAtom(last, "QIV_DESKTOP_UID", False),
                      XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&owner),
                      1);
      XSync(last, False);
    }
    return std::string("ready");
  };
}

} // namespace testsupport
