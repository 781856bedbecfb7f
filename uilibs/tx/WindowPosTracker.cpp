#include "uilibs/tx/WindowPosTracker.h"

#include "uilibs/tx/TXUtil.h"
#include "uilibs/tx/XDisplay.h"

namespace tx {

namespace {

// The outer rectangle of a window whose outer corner is (x, y).
rfb::Rect outerRect(int x, int y, unsigned width, unsigned height, unsigned border) {
  return rfb::Rect(x, y, x + int(width + 2 * border), y + int(height + 2 * border));
}

} // namespace

WindowPosTracker::WindowPosTracker(Callback* callback_) : callback(callback_) {}

WindowPosTracker::~WindowPosTracker() {
  stop();
}

bool WindowPosTracker::start() {
  selectRootEvents(this, true, SubstructureNotifyMask);
  windowRects.clear();
  return enumWindows(this, rootWindow, false);
}

void WindowPosTracker::stop() {
  selectRootEvents(this, false, 0);
}

bool WindowPosTracker::window(Window w) {
  Window root, child;
  int x, y;
  unsigned width, height, border, depth;
  if (!XGetGeometry(dpy, w, &root, &x, &y, &width, &height, &border, &depth) ||
      !XTranslateCoordinates(dpy, w, root, 0, 0, &x, &y, &child))
    return true;
  // The origin lies inside the border; a configure event gives the outer corner, so both
  // record the same rectangle.
  windowRects[w] = outerRect(x - int(border), y - int(border), width, height, border);
  return true;
}

bool WindowPosTracker::handleEvent(XEvent* event) {
  if (event->type == ConfigureNotify) {
    const XConfigureEvent& e = event->xconfigure;
    rfb::Rect newRect = outerRect(e.x, e.y, e.width, e.height, e.border_width);
    rfb::Rect& known = windowRects[e.window];  // empty when the window is new
    rfb::Rect oldRect = known;
    known = newRect;
    if (callback)
      callback->windowMoved(e.window, oldRect, newRect);
  } else if (event->type == DestroyNotify) {
    windowRects.erase(event->xdestroywindow.window);
  }
  return false;
}

} // namespace tx
