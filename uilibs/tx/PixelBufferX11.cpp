#include "uilibs/tx/PixelBufferX11.h"

#include <X11/Xutil.h>

#include <climits>
#include <cstring>

#include "base/plat/Assertion.h"
#include "base/plat/ConfigParameter.h"
#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
#include "base/plat/unix/SharedMemPosix.h"
#include "base/plat/unix/SharedMemSysV.h"
#include "uilibs/tx/ErrorCatcher.h"
#include "uilibs/tx/TXUtil.h"
#include "uilibs/tx/XEventDispatch.h"

namespace tx {

static plat::LogSrc vlog("PixelBufferX11");

static plat::BoolParameter useXShm("_UseXShm", "", true);
static plat::IntParameter maxGrabRects("_MaxGrabRects", "", 20, false, nullptr, 0, INT_MAX);

// A way of capturing that could not be set up: logged, and the next one is tried.
static void logFallback(const plat::Exception& e) {
  char text[plat::Exception::MessageSize];
  plat::exceptionText(text, e);
  vlog.info("%s", text);
}

PixelBufferX11::PixelBufferX11(Window window_, const ipc_perm* shmPerms, const rfb::Rect& rect_)
    : PixelBufferX11(window_, shmPerms, rect_, true) {}

PixelBufferX11::PixelBufferX11(Window window_, const ipc_perm* shmPerms, const rfb::Rect& rect_,
                               bool shmPixmapAllowed)
    : rfb::FullFramePixelBuffer(rfb::PixelFormat(), rfb::Rect(), nullptr, nullptr, 0),
      window(window_), visual(DefaultVisual(dpy, DefaultScreen(dpy))) {
  pf = pixelFormatFromVisual(visual, DefaultDepth(dpy, DefaultScreen(dpy)), &scanlinePad);
  if (!pf.trueColour) {
    ownColourMap = std::make_unique<ColourMapX11>();
    colourMap = ownColourMap.get();
  }

  if (!rect_.isEmpty()) {
    rect = rect_;
  } else {
    Window root;
    int x, y;
    unsigned width, height, border, depth;
    if (!XGetGeometry(dpy, window, &root, &x, &y, &width, &height, &border, &depth))
      throw plat::Exception("XGetGeometry failed");
    rect = rfb::Rect(0, 0, width, height);
  }

  if (__builtin_popcount(scanlinePad) != 1 || scanlinePad % pf.bpp != 0)
    throw PLAT_ASSERTION_FAIL("nBitsSet(scanlinePad) == 1 && (scanlinePad % pf.bpp) == 0")
        .appendMessage("Bad X server scanline pad %d", scanlinePad);
  int multiple = scanlinePad / pf.bpp;
  stride = (width() + multiple - 1) / multiple * multiple;
  // Segment sizes are ints: a larger area would wrap into a segment too small for its pixels.
  if (static_cast<int64_t>(bytesPerLine()) * height() > INT_MAX)
    throw plat::Exception(plat::formatted, "Capture area %dx%d too large", width(), height());

  allocate(shmPerms, shmPixmapAllowed);
  data = static_cast<uint8_t*>(shm->data);
  memset(data, 0, static_cast<size_t>(bytesPerLine()) * height());
  addConnectionLossCallback(this, true);
}

PixelBufferX11::~PixelBufferX11() {
  addConnectionLossCallback(this, false);
  shm.reset();
  if (shmInfo)
    shmDetach(shmInfo.get());
  shmInfo.reset();
  if (gc)
    XFreeGC(dpy, gc);
  if (shmPixmap)
    XFreePixmap(dpy, shmPixmap);
  if (image) {
    // The pixels belong to the segment, not to Xlib.
    image->data = nullptr;
    XDestroyImage(image);
  }
}

void PixelBufferX11::allocate(const ipc_perm* shmPerms, bool shmPixmapAllowed) {
  if (useXShm.getValue()) {
    try {
      allocateShm(shmPerms, shmPixmapAllowed);
      return;
    } catch (plat::Exception& e) {
      logFallback(e);
      if (shmInfo)
        shmDetach(shmInfo.get());
      shmInfo.reset();
      shm.reset();
    }
  }

  shm = plat::SharedMemPosix::create(bytesPerLine() * height());
  image = XCreateImage(dpy, visual, pf.depth, ZPixmap, 0, static_cast<char*>(shm->data), width(),
                       height(), scanlinePad, bytesPerLine());
  if (!image)
    throw plat::Exception("XCreateImage failed");
  vlog.info("Using non-shm XImage");
}

void PixelBufferX11::allocateShm(const ipc_perm* shmPerms, bool shmPixmapAllowed) {
  int major, minor;
  Bool pixmaps;
  if (!XShmQueryVersion(dpy, &major, &minor, &pixmaps))
    throw plat::Exception("No XShm extension");
  vlog.debug("XShm extension present - version %d.%d (with%s pixmaps)", major, minor,
             pixmaps ? "" : "out");

  auto segment = std::make_unique<plat::SharedMemSysV>(bytesPerLine() * height(), shmPerms);
  plat::SharedMemSysV* sysV = segment.get();
  shm = std::move(segment);
  auto info = std::make_unique<XShmSegmentInfo>();
  shmAttach(info.get(), *sysV);
  shmInfo = std::move(info);
  // The server has attached it: from now on the segment goes away with the last process that
  // holds it, however this one ends.
  sysV->removeWhenDetached();

  if (pixmaps && shmPixmapAllowed && useShmPixmap())
    return;

  image = createShmImage(shmInfo.get(), visual, pf.depth, width(), height());
  if (!image)
    throw plat::Exception("XShmCreateImage failed");
  PLAT_ASSERT(image->bytes_per_line == bytesPerLine());
  vlog.info("Using shared memory XImage");
}

bool PixelBufferX11::useShmPixmap() {
  try {
    {
      ErrorCatcher catcher(100);
      shmPixmap = createShmPixmap(shmInfo.get(), window, width(), height(), pf.depth);
      catcher.check("XShmCreatePixmap failed", false);
    }
    gc = createCopyGC(window);
    vlog.info("Using shared memory Pixmap");
    return true;
  } catch (plat::Exception& e) {
    logFallback(e);
    if (shmPixmap)
      XFreePixmap(dpy, shmPixmap);
    shmPixmap = 0;
    return false;
  }
}

void PixelBufferX11::grabRegion(const rfb::Region& region) {
  if (image && shmInfo) {
    // The whole buffer in one request, whatever the region.
    ErrorCatcher catcher(100);
    shmGetImage(shmInfo.get(), window, image, rect.x1, rect.y1);
    return;
  }

  const rfb::Region* grab = &region;
  rfb::Region limited;
  if (region.numRects() > maxGrabRects.getValue()) {
    limited = rfb::Region(region.extents());
    grab = &limited;
  }
  if (!grabClip.isEmpty()) {
    limited.setIntersection(*grab, grabClip);
    grab = &limited;
  }
  const rfb::RgnRect* boxes = grab->boxes();
  int n = grab->numRects();

  if (shmPixmap) {
    for (int i = 0; i < n; i++) {
      const rfb::RgnRect& b = boxes[i];
      XCopyArea(dpy, window, shmPixmap, gc, b.x1, b.y1, b.x2 - b.x1, b.y2 - b.y1, b.x1 - rect.x1,
                b.y1 - rect.y1);
    }
    // The pixels are in the segment once the server has done the copies.
    syncX();
    return;
  }

  // A window that shrank below the buffer makes the server refuse the part it no longer has. These
  // requests wait for their replies through Xlib.
  readBacklog();
  ErrorCatcher catcher(100);
  for (int i = 0; i < n; i++) {
    rfb::Rect r = rfb::Rect(boxes[i]).clippedTo(rect);
    if (r.isEmpty())
      continue;
    XGetSubImage(dpy, window, r.x1, r.y1, r.width(), r.height(), AllPlanes, ZPixmap, image,
                 r.x1 - rect.x1, r.y1 - rect.y1);
  }
}

void PixelBufferX11::connectionLost() {
  // The process ends next: only the segment, which would outlive it, is released.
  shm.reset();
  data = nullptr;
}

} // namespace tx
