/*
 * Switches the X screen to a requested size through RandR and maintains the additional modes this
 * takes. setMode looks for a mode of that size, falls back on updateModes to create one, then
 * turns the CRTCs off, resizes the screen and turns them on again. A change of the RandR parameter
 * runs updateModes as well, which creates the listed modes and deletes leftovers. Both work on a
 * snapshot of the screen resources, which has to be read again before a new mode can be found in
 * it. The name suffix is the only record of which modes may be deleted.
 */
#include "libs/svr/DisplayMode.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/plat/LogSrc.h"
#include "base/plat/geometry.h"
#include "libs/svr/svrMessages.h"
#include "uilibs/tx/ErrorCatcher.h"
#include "uilibs/tx/Randr.h"
#include "uilibs/tx/XDisplay.h"

namespace svr {

namespace {

// Runs the registration during static initialization; the comma expression only gives the variable
// a value.
[[maybe_unused]] const bool svrMessagesRegistered = (registerSvrMessages(), true);

plat::LogSrc vlog("DisplayMode");

// Appended to the size, as in "320x240_qiv". updateModes gets the size back by cutting the name at
// its first underscore.
constexpr const char* modeSuffix = "_qiv";

struct FreeResources {
  void operator()(XRRScreenResources* resources) const { XRRFreeScreenResources(resources); }
};
using Resources = std::unique_ptr<XRRScreenResources, FreeResources>;

// Returns null, after logging, when the server gives no answer, so callers must check. The result
// is a snapshot and does not follow later changes.
Resources screenResources() {
  Resources resources(XRRGetScreenResources(tx::dpy, tx::rootWindow));
  if (!resources)
    vlog.error("Unable to read the screen resources");
  return resources;
}

// Holds the server for the scope, so that no other client sees the screen between the steps;
// released however the scope is left.
class ServerGrab {
public:
  ServerGrab() { XGrabServer(tx::dpy); }
  ~ServerGrab() {
    // The release waits in Xlib's buffer until it is flushed; without the flush, other clients
    // would stay blocked until this connection next sends something.
    XUngrabServer(tx::dpy);
    XFlush(tx::dpy);
  }
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;
};

// The length comes from the structure, not from a terminating zero.
std::string modeName(const XRRModeInfo& mode) {
  return std::string(mode.name, mode.nameLength);
}

bool endsWithSuffix(const std::string& name) {
  // The size check comes first, because the subtraction would wrap around for a name shorter than
  // the suffix.
  size_t len = strlen(modeSuffix);
  return name.size() >= len && name.compare(name.size() - len, len, modeSuffix) == 0;
}

// The footprint of a CRTC in its rotation.
void crtcExtent(const XRRCrtcInfo& crtc, const XRRModeInfo& mode, int* right, int* bottom) {
  // A quarter turn swaps the sides: a 640x480 mode at 100,0 turned by 90 degrees reaches to
  // 580,640.
  bool sideways = (crtc.rotation & (RR_Rotate_90 | RR_Rotate_270)) != 0;
  *right = crtc.x + static_cast<int>(sideways ? mode.height : mode.width);
  *bottom = crtc.y + static_cast<int>(sideways ? mode.width : mode.height);
}

// Whether the server can make the screen that size; true when it does not say.
bool screenTakes(int width, int height) {
  int minWidth, minHeight, maxWidth, maxHeight;
  if (!XRRGetScreenSizeRange(tx::dpy, tx::rootWindow, &minWidth, &minHeight, &maxWidth,
                             &maxHeight))
    return true;
  if (width >= minWidth && width <= maxWidth && height >= minHeight && height <= maxHeight)
    return true;
  vlog.debug("The screen cannot be %dx%d: it takes %dx%d to %dx%d", width, height,
             minWidth, minHeight, maxWidth, maxHeight);
  return false;
}

// X carries a mode's and the screen's sizes in 16 bits, and a mode's timings add a few pixels to
// its size.
constexpr int maxModeSide = 32767;

bool isModeSize(int width, int height) {
  return width >= 1 && width <= maxModeSide && height >= 1 && height <= maxModeSide;
}

// A size written as "WxH" (or "W,H") that a mode can have.
bool parseModeSize(int size[2], const std::string& text) {
  return plat::parseSize(size, text.c_str()) && isModeSize(size[0], size[1]);
}

} // namespace

plat::StringParameter randrParam("RandR", plat::LocDesc("svr_param_randr"), "");

DisplayMode::DisplayMode(Callback* callback_)
    : callback(callback_), supported(tx::randrAvailable(true)) {
  randrParam.addCallback(this);
}

DisplayMode::~DisplayMode() {
  // The parameter is global, so it would otherwise go on calling a destroyed object.
  randrParam.removeCallback(this);
}

void DisplayMode::parameterChanged(plat::ConfigParameter*, int) {
  // Zero by zero is no mode size, so only the listed sizes are wanted.
  updateModes(0, 0);
  callback->displayModesUpdated();
}

void DisplayMode::updateModes(int width, int height) {
  if (!supported)
    return;

  // Name -> whether the server has it already.
  std::map<std::string, bool> wanted;
  std::string list = randrParam.getValue();
  // Walks the pieces between commas: "320x240,junk,,200x100" gives four, of which the first and
  // last are kept. An empty list gives one empty piece, which is no size.
  for (size_t start = 0;;) {
    size_t comma = list.find(',', start);
    std::string piece = list.substr(start, comma == std::string::npos ? comma : comma - start);
    int size[2];
    if (parseModeSize(size, piece))
      wanted.emplace(piece + modeSuffix, false);
    if (comma == std::string::npos)
      break;
    start = comma + 1;
  }
  // A size that is also in the list under the same name stays a single entry.
  if (isModeSize(width, height))
    wanted.emplace(std::to_string(width) + "x" + std::to_string(height) + modeSuffix, false);

  Resources resources = screenResources();
  if (!resources)
    return;
  ServerGrab grab;
  tx::ErrorCatcher catcher(100);

  // Marks the wanted modes that exist already, so that the next loop creates only the others.
  for (int i = 0; i < resources->nmode; i++) {
    auto entry = wanted.find(modeName(resources->modes[i]));
    if (entry != wanted.end())
      entry->second = true;
  }

  for (const auto& [name, present] : wanted) {
    if (present)
      continue;
    int size[2];
    if (!parseModeSize(size, name.substr(0, name.find('_'))))
      continue;
    int w = size[0], h = size[1];
    XRRModeInfo* info = XRRAllocModeInfo(name.c_str(), static_cast<int>(name.size()));
    info->width = w;
    info->height = h;
    // Nominal timings that only have to rise: for a width of 320, sync runs from 322 to 324 and
    // the line ends at 326. The clock for 320x240 is 326 * 246 * 60 = 4811760.
    info->hSyncStart = w + 2;
    info->hSyncEnd = w + 4;
    info->hTotal = w + 6;
    info->hSkew = 0;
    info->vSyncStart = h + 2;
    info->vSyncEnd = h + 4;
    info->vTotal = h + 6;
    // 60 Hz.
    info->dotClock = static_cast<uint32_t>(w + 6) * static_cast<uint32_t>(h + 6) * 60u;
    info->modeFlags = 0;
    RRMode id = XRRCreateMode(tx::dpy, tx::rootWindow, info);
    // Zero means that the server made no mode, so there is nothing to attach to the outputs.
    if (id) {
      // An output can show only modes on its own list, and setMode may use this one on any
      // monitor.
      for (int o = 0; o < resources->noutput; o++)
        XRRAddOutputMode(tx::dpy, resources->outputs[o], id);
      vlog.debug("Added mode %s to %d outputs", name.c_str(), resources->noutput);
    }
    XRRFreeModeInfo(info);
  }

  std::vector<tx::CrtcInfo> crtcs = tx::getCrtcInfos(resources.get());
  // Goes through the old snapshot, which lacks the modes just created; those are wanted anyway.
  for (int i = 0; i < resources->nmode; i++) {
    const XRRModeInfo& mode = resources->modes[i];
    std::string name = modeName(mode);
    // Leaves alone the modes without the suffix and those still wanted.
    if (!endsWithSuffix(name) || wanted.count(name))
      continue;
    bool shown = std::any_of(crtcs.begin(), crtcs.end(),
                             [&](const tx::CrtcInfo& crtc) { return crtc.info->mode == mode.id; });
    // A mode on show is kept even if no longer wanted; a later rebuild removes it once no CRTC
    // uses it.
    if (shown)
      continue;
    // Detached from the outputs first, because the server refuses to destroy a mode that is still
    // in use.
    for (int o = 0; o < resources->noutput; o++)
      XRRDeleteOutputMode(tx::dpy, resources->outputs[o], mode.id);
    XRRDestroyMode(tx::dpy, mode.id);
    vlog.debug("Deleted mode %s from %d outputs", name.c_str(), resources->noutput);
  }
}

void DisplayMode::setMode(int width, int height) {
  if (!isModeSize(width, height) || !supported)
    return;
  vlog.debug("Setting display mode to %dx%d", width, height);

  // Refused before anything changes: past the server's maximum the monitors would stay dark.
  if (!screenTakes(width, height)) {
    vlog.error("Unable to set display mode to %dx%d", width, height);
    return;
  }
  Resources resources = screenResources();
  if (!resources)
    return;
  XRRModeInfo* mode = tx::findModeBySize(resources.get(), width, height);
  if (!mode) {
    // Passing the size makes it wanted for this rebuild only; the next rebuild may delete its mode
    // unless the size is listed or on show.
    updateModes(width, height);
    // The old snapshot cannot contain the new mode. The mode pointer points into the snapshot, so
    // both must come from the same read.
    resources = screenResources();
    if (resources)
      mode = tx::findModeBySize(resources.get(), width, height);
    if (!mode) {
      vlog.error("Unable to set display mode to %dx%d", width, height);
      return;
    }
  }

  ServerGrab grab;
  tx::ErrorCatcher catcher(100);
  std::vector<tx::CrtcInfo> crtcs = tx::getCrtcInfos(resources.get());

  // A monitor keeps its place: the screen grows to hold every monitor in the new mode, so that
  // none away from the origin ends up outside the screen and dark.
  int screenWidth = width, screenHeight = height;
  // For a monitor at 100,100 and a request of 400x300, the screen becomes 500x400. CRTCs without
  // an output show nothing and do not count.
  for (const tx::CrtcInfo& crtc : crtcs) {
    if (crtc.info->noutput < 1)
      continue;
    int right, bottom;
    crtcExtent(*crtc.info, *mode, &right, &bottom);
    screenWidth = std::max(screenWidth, right);
    screenHeight = std::max(screenHeight, bottom);
  }
  // The plain size passed the check above, so only a grown screen is checked again, still before
  // any monitor is switched off.
  if ((screenWidth != width || screenHeight != height) &&
      !screenTakes(screenWidth, screenHeight)) {
    vlog.error("Unable to set display mode to %dx%d", width, height);
    return;
  }

  // Everything goes dark first, because the server rejects a screen size that would cut off an
  // active CRTC. The positions, rotations and outputs read beforehand stay in crtcs for switching
  // back on.
  for (const tx::CrtcInfo& crtc : crtcs)
    XRRSetCrtcConfig(tx::dpy, resources.get(), crtc.crtc, CurrentTime, crtc.info->x,
                     crtc.info->y, None, crtc.info->rotation, nullptr, 0);
  // 96 dots per inch.
  XRRSetScreenSize(tx::dpy, tx::rootWindow, screenWidth, screenHeight,
                   static_cast<int>(screenWidth * 25.4 / 96),
                   static_cast<int>(screenHeight * 25.4 / 96));
  for (const tx::CrtcInfo& crtc : crtcs)
    XRRSetCrtcConfig(tx::dpy, resources.get(), crtc.crtc, CurrentTime, crtc.info->x,
                     crtc.info->y, mode->id, crtc.info->rotation, crtc.info->outputs,
                     crtc.info->noutput);
}

} // namespace svr
