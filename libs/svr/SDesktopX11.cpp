#include "libs/svr/SDesktopX11.h"

#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstring>

#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
#include "base/plat/geometry.h"
#include "base/plat/strutil.h"
#include "base/rfb/Cursor.h"
#include "base/rfb/Region.h"
#include "libs/svr/SServer.h"
#include "libs/svr/XTestFlags.h"
#include "libs/svr/svrMessages.h"
#include "uilibs/tx/ColourMapX11.h"
#include "uilibs/tx/XDisplay.h"
#include "uilibs/tx/PixelBufferX11.h"
#include "uilibs/tx/XEventDispatch.h"
#include "uilibs/tx/Randr.h"

namespace svr {

namespace {

plat::LogSrc vlog("SDesktopX11");

// The catalogue of the parameters' descriptions comes first.
struct RegisterMessages {
  RegisterMessages() { registerSvrMessages(); }
} registerMessages;

plat::IntParameter captureMethod("CaptureMethod", plat::LocDesc("svr_param_sdesktopx11_capturemethod"), 0,
                                 false, nullptr, 0, 2);
plat::IntParameter pollInterval("PollInterval", plat::LocDesc("svr_param_pollinterval"), 50, false, nullptr,
                                1, 2147483647);
plat::BoolParameter useXFixes("UseXFixes", "Whether to use the XFixes extension to track cursor changes.",
                              true, true);
plat::StringParameter monitorParam("Monitor", plat::LocDesc("svr_param_sdisplay_displaydevice"), "");
plat::BoolParameter clipToMonitors("_ClipToMonitors", "", true);

// The delay between a root-window ConfigureNotify and the rebuild of the capture buffer.
constexpr int configureDelayMs = 300;

// The largest cursor image taken from the X server, in either direction; larger images are cut.
constexpr int maxCursorSize = 1024;

rfb::Rect screenRect() {
  Screen* screen = DefaultScreenOfDisplay(tx::dpy);
  return rfb::Rect(0, 0, WidthOfScreen(screen), HeightOfScreen(screen));
}

// The screen resources of the root window, freed with the holder. The X server answers none when
// the configuration changed between two of the requests the library makes.
struct ScreenResources {
  ScreenResources() : res(XRRGetScreenResources(tx::dpy, tx::rootWindow)) {}
  ~ScreenResources() {
    if (res)
      XRRFreeScreenResources(res);
  }
  ScreenResources(const ScreenResources&) = delete;
  ScreenResources& operator=(const ScreenResources&) = delete;

  // Throws when there are none.
  XRRScreenResources* get() const {
    if (!res)
      throw plat::Exception("XRRGetScreenResources failed");
    return res;
  }

  XRRScreenResources* res;
};

rfb::Rect crtcRect(const tx::CrtcInfo& crtc) {
  const XRRCrtcInfo* info = crtc.info;
  return rfb::Rect(info->x, info->y, info->x + static_cast<int>(info->width),
                   info->y + static_cast<int>(info->height));
}

bool drivesOutput(const tx::CrtcInfo& crtc) {
  return crtc.info && crtc.info->noutput > 0;
}

} // namespace

void SDesktopX11::Callback::captureBroken(bool) {}

const ipc_perm* SDesktopX11::Callback::getShmPerms() {
  return nullptr;
}

SDesktopX11::SDesktopX11(Callback* callback_)
    : callback(callback_), scheduler(this), pollTimer(this), configureTimer(this),
      cursorWindow(1, 1, nullptr, 0, true, true) {
  hasRandr = tx::randrAvailable(true);
  monitorParam.addCallback(this);

  Display* dpy = tx::dpy;
  if (xtestPresent(&vlog))
    XTestGrabControl(dpy, True);

  if (!useXFixes.getValue() || !XFixesQueryExtension(dpy, &xfixesEventBase, &xfixesErrorBase)) {
    vlog.info("XFixes disabled / not present - unable to track cursor changes");
    vlog.info("XDamage disabled / not present - unable to optimize capture");
    return;
  }
  int major = 0, minor = 0;
  XFixesQueryVersion(dpy, &major, &minor);
  vlog.info("XFixes extension present - version %d.%d", major, minor);
  hasXFixes = true;

  if (!XDamageQueryExtension(dpy, &damageEventBase, &damageErrorBase)) {
    vlog.info("XDamage disabled / not present - unable to optimize capture");
    return;
  }
  XDamageQueryVersion(dpy, &major, &minor);
  vlog.info("XDamage extension present - version %d.%d", major, minor);
  hasDamage = true;
}

SDesktopX11::~SDesktopX11() {
  callback = nullptr;
  stop();
  monitorParam.removeCallback(this);
}

// ---- serving ----

void SDesktopX11::start(SServer* server_) {
  server = server_;
  if (selectedMonitor.isNull() || *selectedMonitor.get())
    selectedMonitor = "";
  // Damage is collected from before the first grab: the X server takes requests in order, so a
  // change falls either into the grab or into the damage, never between the two.
  if (captureMethod.getValue() != 1 && hasDamage)
    createDamage();
  // Likewise a resize either comes before the size is read or is told by its ConfigureNotify.
  tx::selectRootEvents(this, true, StructureNotifyMask);
  try {
    setupPixelBuffer();
  } catch (...) {
    // The desktop stays stopped: nothing may point at a server connection that can go before it.
    server = nullptr;
    destroyDamage();
    tx::selectRootEvents(this, false, 0);
    throw;
  }
  scheduler.server = server;
  keyboard.start();
  pointer.start(this);
  updateCapture();
}

void SDesktopX11::stop() {
  SServer* stopping = server;
  if (pb)
    pb->fillRect(pb->getRect(), 0);
  server = nullptr;
  updateCapture();
  keyboard.stop();
  pointer.start(nullptr);
  // No button stays pressed for a viewer who is gone.
  pointer.releaseButtons();
  scheduler.server = nullptr;
  // What was collected for this buffer must not reach the next one.
  scheduler.reset();
  // The server connection lets go of the buffer before it is deleted.
  if (stopping && pb)
    stopping->setPixelBuffer(nullptr);
  pb.reset();
}

void SDesktopX11::framebufferUpdateRequest() {
  scheduler.tryUpdate();
}

rfb::Rect SDesktopX11::getRect() {
  return screenRect();
}

rfb::PixelFormat SDesktopX11::getPixelFormat() {
  Screen* screen = DefaultScreenOfDisplay(tx::dpy);
  return tx::pixelFormatFromVisual(DefaultVisualOfScreen(screen), DefaultDepthOfScreen(screen), nullptr);
}

void SDesktopX11::keyEvent(unsigned keysym, bool down) {
  keyboard.keyEvent(keysym, down);
}

void SDesktopX11::pointerEvent(const rfb::Point& pos, int buttonMask, bool relative) {
  rfb::Point p = pos;
  if (!relative) {
    // Without a capture buffer (a failed rebuild) the screen bounds the position.
    rfb::Rect area = pb ? pb->getRect() : screenRect();
    p.y = std::max(area.y1, std::min(p.y, area.y2 - 1));
    p.x = std::max(area.x1, std::min(p.x, area.x2 - 1));
  }
  pointer.pointerEvent(p, buttonMask, relative);
}

void SDesktopX11::cursorPosChanged(const rfb::Point& position) {
  if (server)
    server->setCursorPos(position);
}

void SDesktopX11::localInput() {
  if (server)
    server->localInput();
}

void SDesktopX11::clientCutText(int length, const char* text) {
  if (callback)
    callback->clientCutText(length, text);
}

// ---- the capture buffer ----

void SDesktopX11::setupPixelBuffer() {
  // Read before anything is replaced, so that a failure leaves the current buffer in place.
  std::vector<MonitorRecord> records;
  enumerateMonitors(records);

  std::unique_ptr<tx::PixelBufferX11> old = std::move(pb);
  // The Monitor value, copied because a change of the parameter frees its text.
  plat::String paramValue(monitorParam.getValue());
  const char* monitorText = nullptr;
  const char* activeMonitor = nullptr;
  try {
    rfb::Rect rect = monitorRect(paramValue.get());
    if (!rect.isEmpty()) {
      monitorText = activeMonitor = paramValue.get();
    } else {
      rect = monitorRect(selectedMonitor.get());
      if (!rect.isEmpty())
        activeMonitor = selectedMonitor.get();
    }
    if (activeMonitor)
      vlog.info("Monitor %s rect %dx%d at %d,%d", activeMonitor, rect.width(), rect.height(), rect.x1,
                rect.y1);

    const ipc_perm* shmPerms = callback ? callback->getShmPerms() : nullptr;
    pb = std::make_unique<tx::PixelBufferX11>(tx::rootWindow, shmPerms, rect);
    if (clipToMonitors.getValue() && hasRandr)
      setGrabClip();
    // Changes collected for the old buffer may lie outside the new one.
    scheduler.fitTo(captureRegion());
    scheduler.server = server;
    // The server connection and a running damage test take the new buffer before the old one
    // goes.
    if (server)
      server->setPixelBuffer(pb.get());
    if (damageTest) {
      vlog.debug("Restarting damage test due to resolution change");
      startDamageTest();
    }
  } catch (...) {
    releasePixelBuffer();
    throw;
  }
  old.reset();

  if (callback)
    callback->monitorsUpdated(records, monitorText, activeMonitor);
}

void SDesktopX11::releasePixelBuffer() {
  // Without a buffer there is nothing for a damage test to watch.
  damageTest.reset();
  scheduler.server = nullptr;
  if (server)
    server->setPixelBuffer(nullptr);
  pb.reset();
}

void SDesktopX11::setGrabClip() {
  try {
    ScreenResources resources;
    rfb::Region clip;
    for (const tx::CrtcInfo& crtc : tx::getCrtcInfos(resources.get()))
      if (drivesOutput(crtc))
        clip.unite(rfb::Region(rfb::Rect(rfb::RgnRect(crtcRect(crtc)))));
    pb->grabClip = clip;
  } catch (const plat::Exception& e) {
    char text[plat::Exception::MessageSize];
    plat::exceptionText(text, e);
    vlog.debug("Failed to get monitor rects: %s", text);
    pb->grabClip.clear();
  }
}

rfb::Region SDesktopX11::captureRegion() const {
  if (!pb)
    return rfb::Region();
  return rfb::Region(rfb::Rect(rfb::RgnRect(pb->getRect())));
}

void SDesktopX11::reconfigure() {
  if (!server)
    return;
  try {
    setupPixelBuffer();
  } catch (const plat::Exception& e) {
    server->desktopFailure(e);
  }
}

// ---- capture ----

void SDesktopX11::updateCapture() {
  bool started = server != nullptr;
  // Cursor changes are asked for before the image is taken, so that none falls between the two.
  if (hasXFixes) {
    XFixesSelectCursorInput(tx::dpy, cursorWindow.win(), started ? XFixesDisplayCursorNotifyMask : 0);
    cursorWindow.addEventHandler(this, started);
    // Merged into the latest while Xlib's queue is full: it names the cursor displayed last.
    tx::weighEvents({xfixesEventBase + XFixesCursorNotify, cursorWindow.win()}, started);
  }
  if (started) {
    updateCursor(true);
    if (!startDamage())
      startPolling();
  } else {
    stopDamage();
    pollTimer.stop();
    cursorTimer.stop();
  }
  tx::selectRootEvents(this, started, StructureNotifyMask);
}

void SDesktopX11::startPolling() {
  vlog.debug("Using polling");
  pollTimer.start(pollInterval.getValue());
}

bool SDesktopX11::startDamage() {
  int method = captureMethod.getValue();
  if (method == 1 || !hasDamage)
    return false;
  createDamage();
  if (method == 0)
    startDamageTest();
  return true;
}

void SDesktopX11::createDamage() {
  if (damage)
    return;
  vlog.debug("Using damage extension");
  damage = XDamageCreate(tx::dpy, tx::rootWindow, XDamageReportDeltaRectangles);
  damageRegion = XFixesCreateRegion(tx::dpy, nullptr, 0);
  XDamageSubtract(tx::dpy, damage, None, damageRegion);
}

void SDesktopX11::startDamageTest() {
  // The running test goes first: should the new one fail to start, none is left behind.
  damageTest.reset();
  damageTest = std::make_unique<DamageTest>(this, pb.get());
}

void SDesktopX11::destroyDamage() {
  if (damageRegion)
    XFixesDestroyRegion(tx::dpy, damageRegion);
  if (damage)
    XDamageDestroy(tx::dpy, damage);
  damageRegion = 0;
  damage = 0;
  damageTest.reset();
}

void SDesktopX11::stopDamage() {
  destroyDamage();
  if (callback && captureMethod.getValue() != 0)
    callback->captureBroken(false);
}

void SDesktopX11::fetchDamage() {
  if (!damage)
    return;
  Display* dpy = tx::dpy;
  XDamageSubtract(dpy, damage, None, damageRegion);
  int n = 0;
  XRectangle bounds;
  XRectangle* rects = XFixesFetchRegionAndBounds(dpy, damageRegion, &n, &bounds);
  if (n > 0 && rects) {
    std::vector<rfb::RgnRect> boxes(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const XRectangle& r = rects[i];
      boxes[i] = rfb::RgnRect(r.x, r.y, static_cast<int16_t>(r.x + r.width), static_cast<int16_t>(r.y + r.height));
    }
    rfb::RgnRect extents(bounds.x, bounds.y, static_cast<int16_t>(bounds.x + bounds.width),
                         static_cast<int16_t>(bounds.y + bounds.height));
    rfb::Region changed;
    changed.setBoxes(extents, n, boxes.data());
    changed.intersect(captureRegion());
    scheduler.addChanged(changed);
    if (damageTest)
      damageTest->addDamage(changed);
  }
  if (rects)
    XFree(rects);
}

void SDesktopX11::prepareUpdate() {
  if (!pb)
    return;
  auto* colourMap = dynamic_cast<tx::ColourMapX11*>(pb->getColourMap());
  if (colourMap && colourMap->refresh()) {
    server->setColourMapEntries(0, 0);
    updateCursor(true);
  }
  fetchDamage();
}

void SDesktopX11::flushDamage() {
  fetchDamage();
}

void SDesktopX11::damageTestResult(DamageTest*, bool any, bool all, bool nonFull) {
  // Called from inside the test's own timer callback: the test is deleted once that returns,
  // and nothing below (a stop on the way included) can reach it meanwhile.
  endedTest = std::move(damageTest);
  endedTestTimer.start(0);
  vlog.debug("Damage test: any %d all %d non full %d", any ? 1 : 0, all ? 1 : 0, nonFull ? 1 : 0);
  if (callback)
    callback->captureBroken(!all);
  if (!all) {
    stopDamage();
    startPolling();
  }
}

bool SDesktopX11::timerExpired(plat::Timer* timer) {
  if (timer == &pollTimer) {
    if (pb) {
      scheduler.addChanged(captureRegion());
      scheduler.trigger();
    }
    return true;
  }
  if (timer == &configureTimer)
    reconfigure();
  if (timer == &endedTestTimer)
    endedTest.reset();
  if (timer == &cursorTimer) {
    // A round trip: in a later turn while Xlib's queue is full (a second at most).
    if (cursorGate.deferred())
      return true;
    if (notifiedCursorSerial != lastCursorSerial)
      updateCursor(false);
  }
  return false;
}

bool SDesktopX11::handleEvent(XEvent* event) {
  if (event->type == ConfigureNotify && event->xconfigure.window == tx::rootWindow) {
    XEvent later;
    while (XCheckTypedWindowEvent(tx::dpy, tx::rootWindow, ConfigureNotify, &later)) {
    }
    configureTimer.start(configureDelayMs);
  } else if (hasXFixes && event->type == xfixesEventBase + XFixesCursorNotify) {
    // Any client can switch the displayed cursor as often as it likes: the event only marks the
    // image due, and it is taken once, on the latest state.
    auto* notify = reinterpret_cast<XFixesCursorNotifyEvent*>(event);
    if (notify->subtype == XFixesDisplayCursorNotify) {
      notifiedCursorSerial = notify->cursor_serial;
      if (!cursorTimer.manager)
        cursorTimer.start(0);
    }
  } else if (hasDamage && event->type == damageEventBase + XDamageNotify) {
    scheduler.trigger();
  }
  return false;
}

void SDesktopX11::parameterChanged(plat::ConfigParameter*, int) {
  reconfigure();
}

// ---- the cursor ----

void SDesktopX11::updateCursor(bool force) {
  if (!server)
    return;
  if (!hasXFixes) {
    if (force) {
      rfb::ArrowCursor arrow(12, rfb::PixelFormat(), nullptr);
      server->setCursorImage(&arrow);
    }
    return;
  }
  XFixesCursorImage* image = XFixesGetCursorImage(tx::dpy);
  if (!image)
    return;
  if (force || image->cursor_serial != lastCursorSerial) {
    // The X server's sizes and hotspot are trusted only within bounds: the image is cut to
    // maxCursorSize and the hotspot kept inside it, as the core protocol requires.
    int width = std::min<int>(image->width, maxCursorSize);
    int height = std::min<int>(image->height, maxCursorSize);
    int xhot = std::min<int>(image->xhot, std::max(width - 1, 0));
    int yhot = std::min<int>(image->yhot, std::max(height - 1, 0));
    rfb::CursorWithAlpha cursor(rfb::PixelFormat::argb8888(),
                                rfb::Rect(-xhot, -yhot, width - xhot, height - yhot));
    for (int y = 0; y < height; ++y) {
      const unsigned long* row = image->pixels + static_cast<size_t>(y) * image->width;
      for (int x = 0; x < width; ++x)
        cursor.buffer.setPixel(rfb::Point(x - xhot, y - yhot), static_cast<uint32_t>(row[x]));
    }
    server->setCursorImage(&cursor);
    lastCursorSerial = image->cursor_serial;
  }
  XFree(image);
}

// ---- monitors ----

rfb::Rect SDesktopX11::monitorRect(const char* text) {
  if (!text || !*text)
    return rfb::Rect();
  rfb::Rect rect;
  if (!plat::parseRect(&rect, text)) {
    if (!hasRandr)
      return rfb::Rect();
    try {
      ScreenResources resources;
      rect = crtcRect(tx::findCrtcForMonitor(resources.get(), text));
    } catch (const plat::Exception& e) {
      char message[plat::Exception::MessageSize];
      plat::exceptionText(message, e);
      vlog.debug("Bad Monitor param: %s", message);
      return rfb::Rect();
    }
  }
  // A monitor reaches no further than the screen.
  return rect.clippedTo(screenRect());
}

void SDesktopX11::selectMonitor(const char* name) {
  if (plat::strCompare(name, selectedMonitor.get()) == 0 &&
      (name == nullptr) == selectedMonitor.isNull())
    return;
  if (name && *name) {
    if (!hasRandr)
      return;
    try {
      ScreenResources resources;
      tx::findCrtcForMonitor(resources.get(), name);
    } catch (const plat::Exception& e) {
      char message[plat::Exception::MessageSize];
      plat::exceptionText(message, e);
      vlog.debug("Invalid monitor selection: %s", message);
      return;
    }
  }
  selectedMonitor = name;
  reconfigure();
}

void enumerateMonitors(std::vector<MonitorRecord>& records) {
  int rootDepth = DefaultDepthOfScreen(DefaultScreenOfDisplay(tx::dpy));
  auto add = [&](const rfb::Rect& rect) {
    int index = records.empty() ? 1 : atoi(records.back().name.str()) + 1;
    MonitorRecord record;
    record.primary = index == 1;
    record.flagA = false;
    record.flagB = true;
    record.rootDepth = rootDepth;
    record.rect = rect;
    char name[16];
    snprintf(name, sizeof(name), "%d", index);
    record.name = name;
    records.push_back(std::move(record));
  };
  if (!tx::randrAvailable(false)) {
    add(screenRect());
    return;
  }
  ScreenResources resources;
  if (!resources.res) {
    vlog.info("No RANDR screen resources: the whole screen is one monitor");
    add(screenRect());
    return;
  }
  for (const tx::CrtcInfo& crtc : tx::getCrtcInfos(resources.res))
    if (drivesOutput(crtc))
      add(crtcRect(crtc));
}

} // namespace svr
