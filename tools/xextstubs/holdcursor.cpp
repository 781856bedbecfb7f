// An XFixes client library that forwards every call to the real one, except that
// XFixesGetCursorImage, once it has the X server's answer, holds its caller while the file named
// by QIV_HOLD_CURSOR_FILE exists, and says so by creating that name with ".held" appended: a test
// then changes the display at a known point of the caller's work.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include "tools/xextstubs/forward.h"
#include "tools/xextstubs/holdWhileFlagged.h"

QIV_FORWARD(Bool, XFixesQueryExtension, (Display * dpy, int* eventBase, int* errorBase),
            (dpy, eventBase, errorBase))
QIV_FORWARD(Status, XFixesQueryVersion, (Display * dpy, int* major, int* minor),
            (dpy, major, minor))
QIV_FORWARD(void, XFixesSelectSelectionInput,
            (Display * dpy, Window win, Atom selection, unsigned long eventMask),
            (dpy, win, selection, eventMask))
QIV_FORWARD(void, XFixesSelectCursorInput, (Display * dpy, Window win, unsigned long eventMask),
            (dpy, win, eventMask))
QIV_FORWARD(XserverRegion, XFixesCreateRegion,
            (Display * dpy, XRectangle* rectangles, int nrectangles), (dpy, rectangles, nrectangles))
QIV_FORWARD(void, XFixesDestroyRegion, (Display * dpy, XserverRegion region), (dpy, region))
QIV_FORWARD(XRectangle*, XFixesFetchRegionAndBounds,
            (Display * dpy, XserverRegion region, int* nrectanglesRet, XRectangle* bounds),
            (dpy, region, nrectanglesRet, bounds))
QIV_FORWARD(void, XFixesSetWindowShapeRegion,
            (Display * dpy, Window win, int shapeKind, int xOff, int yOff, XserverRegion region),
            (dpy, win, shapeKind, xOff, yOff, region))

extern "C" XFixesCursorImage* XFixesGetCursorImage(Display* dpy) {
  static auto fn = reinterpret_cast<decltype(&XFixesGetCursorImage)>(real("XFixesGetCursorImage"));
  XFixesCursorImage* image = fn(dpy);
  holdWhileFlagged();
  return image;
}
