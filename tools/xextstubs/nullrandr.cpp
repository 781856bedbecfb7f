// A RANDR client library that forwards every call to the real one, except that
// XRRGetScreenResources answers null while the file named by QIV_NULL_RESOURCES_FILE exists, as
// the X server's answers do when the configuration changes between two requests.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <cstdlib>

#include "tools/xextstubs/forward.h"

namespace {

// Nothing is cached: the environment and the file are looked at afresh on each call, so a running
// process sees the answer change as soon as the file is created or removed. Only existence counts,
// so an empty file will do.
bool nullResources() {
  const char* flag = getenv("QIV_NULL_RESOURCES_FILE");
  // With the variable unset, the null test ends the expression before access is reached, and the
  // answer is false.
  return flag && access(flag, F_OK) == 0;
}

} // namespace

// The parentheses keep the commas of a parameter or argument list inside one macro argument. The
// macro takes each pointer's type from the declaration in Xrandr.h, so a signature that differs
// from the header's does not compile. The free functions are forwarded too, so that a structure
// goes back to the library that allocated it.
QIV_FORWARD(Bool, XRRQueryExtension, (Display * dpy, int* eventBase, int* errorBase),
            (dpy, eventBase, errorBase))
QIV_FORWARD(Status, XRRQueryVersion, (Display * dpy, int* major, int* minor), (dpy, major, minor))
QIV_FORWARD(void, XRRFreeScreenResources, (XRRScreenResources * resources), (resources))
QIV_FORWARD(XRROutputInfo*, XRRGetOutputInfo,
            (Display * dpy, XRRScreenResources* resources, RROutput output),
            (dpy, resources, output))
QIV_FORWARD(void, XRRFreeOutputInfo, (XRROutputInfo * outputInfo), (outputInfo))
QIV_FORWARD(XRRCrtcInfo*, XRRGetCrtcInfo,
            (Display * dpy, XRRScreenResources* resources, RRCrtc crtc), (dpy, resources, crtc))
QIV_FORWARD(void, XRRFreeCrtcInfo, (XRRCrtcInfo * crtcInfo), (crtcInfo))
QIV_FORWARD(Status, XRRSetCrtcConfig,
            (Display * dpy, XRRScreenResources* resources, RRCrtc crtc, Time timestamp, int x,
             int y, RRMode mode, Rotation rotation, RROutput* outputs, int noutputs),
            (dpy, resources, crtc, timestamp, x, y, mode, rotation, outputs, noutputs))
QIV_FORWARD(Status, XRRGetScreenSizeRange,
            (Display * dpy, Window window, int* minWidth, int* minHeight, int* maxWidth,
             int* maxHeight),
            (dpy, window, minWidth, minHeight, maxWidth, maxHeight))
QIV_FORWARD(void, XRRSetScreenSize,
            (Display * dpy, Window window, int width, int height, int mmWidth, int mmHeight),
            (dpy, window, width, height, mmWidth, mmHeight))
QIV_FORWARD(XRRModeInfo*, XRRAllocModeInfo, (const char* name, int nameLength), (name, nameLength))
QIV_FORWARD(void, XRRFreeModeInfo, (XRRModeInfo * modeInfo), (modeInfo))
QIV_FORWARD(RRMode, XRRCreateMode, (Display * dpy, Window window, XRRModeInfo* modeInfo),
            (dpy, window, modeInfo))
QIV_FORWARD(void, XRRDestroyMode, (Display * dpy, RRMode mode), (dpy, mode))
QIV_FORWARD(void, XRRAddOutputMode, (Display * dpy, RROutput output, RRMode mode),
            (dpy, output, mode))
QIV_FORWARD(void, XRRDeleteOutputMode, (Display * dpy, RROutput output, RRMode mode),
            (dpy, output, mode))

extern "C" XRRScreenResources* XRRGetScreenResources(Display* dpy, Window window) {
  // Bound before the flag is looked at: a real library without this function ends the process even
  // on a call that would answer null.
  static auto fn =
      reinterpret_cast<decltype(&XRRGetScreenResources)>(real("XRRGetScreenResources"));
  // While the flag file exists the real function is not called, so no structure is allocated that
  // would need freeing. Calls made before, during and after the file's existence are forwarded,
  // answered null and forwarded again.
  return nullResources() ? nullptr : fn(dpy, window);
}
