// Cursors for tests that change the displayed cursor. Header-only; include <gtest/gtest.h>
// before it.
#pragma once

#include <X11/Xlib.h>

namespace testsupport {

// A cursor of one colour, width by height with its hotspot at xhot,yhot, made on dpy.
inline Cursor plainCursor(Display* dpy, unsigned width, unsigned height, unsigned xhot = 0,
                          unsigned yhot = 0) {
  Pixmap bits = XCreatePixmap(dpy, DefaultRootWindow(dpy), width, height, 1);
  GC gc = XCreateGC(dpy, bits, 0, nullptr);
  XSetForeground(dpy, gc, 1);
  XFillRectangle(dpy, bits, gc, 0, 0, width, height);
  XColor black = {};
  Cursor cursor = XCreatePixmapCursor(dpy, bits, bits, &black, &black, xhot, yhot);
  XFreeGC(dpy, gc);
  XFreePixmap(dpy, bits);
  return cursor;
}

} // namespace testsupport
