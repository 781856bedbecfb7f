/*
 * Wraps the RANDR requests, all made on the shared connection dpy. A holder frees only its own
 * CRTC information; the resources it points to, and the modes found in them, stay the caller's.
 * The monitor search first reads the information of the CRTCs, then walks them in order, testing
 * position before output names, and moves the match out of the list, whose end frees the rest.
 */
#include "uilibs/tx/Randr.h"

#include <strings.h>

#include <cstring>
#include <utility>

#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
#include "base/plat/numbers.h"
#include "uilibs/tx/XDisplay.h"

namespace tx {

static plat::LogSrc vlog("Randr");

CrtcInfo::CrtcInfo(XRRCrtcInfo* info_, XRRScreenResources* resources_, RRCrtc crtc_)
    : info(info_), resources(resources_), crtc(crtc_) {}

// The source is left with a null info, so its destructor frees nothing.
CrtcInfo::CrtcInfo(CrtcInfo&& other) noexcept
    : info(std::exchange(other.info, nullptr)), resources(other.resources), crtc(other.crtc) {}

CrtcInfo& CrtcInfo::operator=(CrtcInfo&& other) noexcept {
  // Without this test a move onto itself would free info and then keep the dangling pointer.
  if (this != &other) {
    if (info)
      XRRFreeCrtcInfo(info);
    info = std::exchange(other.info, nullptr);
    resources = other.resources;
    crtc = other.crtc;
  }
  return *this;
}

CrtcInfo::~CrtcInfo() {
  if (info)
    XRRFreeCrtcInfo(info);
}

static bool probeRandr(bool logProblems) {
  int eventBase, errorBase, major, minor;
  if (XRRQueryExtension(dpy, &eventBase, &errorBase) && XRRQueryVersion(dpy, &major, &minor)) {
    vlog.info("XRandr extension present - version %d.%d", major, minor);
    // 1.1 is refused; 1.2 and 2.0 pass.
    if (major <= 0 || (major == 1 && minor <= 1)) {
      if (logProblems)
        vlog.error("XRandr version 1.2 or greater is required - display mode setting disabled");
      return false;
    }
    return true;
  }
  if (logProblems)
    vlog.error("XRandr disabled / not present - display mode setting disabled");
  return false;
}

bool randrAvailable(bool logProblems) {
  // Only the first call's logProblems counts: if it is false, a later call with true still logs
  // nothing.
  static const bool available = probeRandr(logProblems);
  return available;
}

std::vector<CrtcInfo> getCrtcInfos(XRRScreenResources* resources) {
  std::vector<CrtcInfo> crtcs;
  for (int i = 0; i < resources->ncrtc; i++) {
    RRCrtc crtc = resources->crtcs[i];
    if (XRRCrtcInfo* info = XRRGetCrtcInfo(dpy, resources, crtc))
      crtcs.emplace_back(info, resources, crtc);
  }
  return crtcs;
}

// Whether the output's name is text, whole, in any case.
static bool outputNamed(XRRScreenResources* resources, RROutput output, const char* text) {
  XRROutputInfo* info = XRRGetOutputInfo(dpy, resources, output);
  if (!info)
    return false;
  // Equal lengths are required first, so "scr" does not match "screen".
  bool match = info->nameLen >= 0 && strlen(text) == static_cast<size_t>(info->nameLen) &&
               strncasecmp(info->name, text, info->nameLen) == 0;
  XRRFreeOutputInfo(info);
  return match;
}

CrtcInfo findCrtcForMonitor(XRRScreenResources* resources, const char* text) {
  int number = -1;
  char* cursor = const_cast<char*>(text);
  // -1 marks a text that is no number; the count is at least 1 when compared, so it never matches.
  if (!plat::parseInt(&number, &cursor, 10) || *cursor != '\0')
    number = -1;

  int active = 0;
  for (CrtcInfo& crtc : getCrtcInfos(resources)) {
    if (crtc.info->noutput < 1)
      continue;
    // Idle CRTCs were skipped above: with output counts 0, 1, 1, the text "2" names the third
    // CRTC.
    if (++active == number)
      return std::move(crtc);
    for (int i = 0; i < crtc.info->noutput; i++)
      if (outputNamed(resources, crtc.info->outputs[i], text))
        return std::move(crtc);
  }
  throw plat::Exception(plat::formatted, "Monitor named '%s' not found", text);
}

XRRModeInfo* findModeBySize(XRRScreenResources* resources, int width, int height) {
  for (int i = 0; i < resources->nmode; i++) {
    XRRModeInfo* mode = &resources->modes[i];
    // The refresh rate plays no part: among modes of equal size the earliest wins.
    if (static_cast<int>(mode->width) == width && static_cast<int>(mode->height) == height)
      return mode;
  }
  return nullptr;
}

} // namespace tx
