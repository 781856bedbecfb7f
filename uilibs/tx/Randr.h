// Helpers over the RANDR extension shared by display-mode setting and monitor handling: whether
// RANDR 1.2 or later is there, the CRTCs of the screen, the CRTC a monitor text names, and a mode
// of a given size. A monitor is a CRTC that drives at least one output.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <vector>

namespace tx {

// One CRTC's information, freed with the holder; moved, never copied.
class CrtcInfo {
public:
  CrtcInfo(XRRCrtcInfo* info, XRRScreenResources* resources, RRCrtc crtc);
  CrtcInfo(CrtcInfo&& other) noexcept;
  CrtcInfo& operator=(CrtcInfo&& other) noexcept;
  ~CrtcInfo();
  CrtcInfo(const CrtcInfo&) = delete;
  CrtcInfo& operator=(const CrtcInfo&) = delete;

  XRRCrtcInfo* info;
  // The resources the information was read from; not owned.
  XRRScreenResources* resources;
  RRCrtc crtc;
};

// Whether the server and the client library offer RANDR 1.2 or later. Decided on the first call,
// which logs what it found (problems only with logProblems); later calls just answer.
bool randrAvailable(bool logProblems);

// One holder per CRTC of resources, in their order; a CRTC whose information cannot be read is
// left out.
std::vector<CrtcInfo> getCrtcInfos(XRRScreenResources* resources);

// The CRTC that text names: a decimal number counts the CRTCs that drive outputs from 1, and
// otherwise (or when the count does not reach it) the CRTC that drives the output of that name
// (whole name, any case). Throws plat::Exception "Monitor named '<text>' not found".
CrtcInfo findCrtcForMonitor(XRRScreenResources* resources, const char* text);

// The first mode of resources of exactly that size, or null.
XRRModeInfo* findModeBySize(XRRScreenResources* resources, int width, int height);

} // namespace tx
