/*
 * Answers colour lookups from a local snapshot of the X colormap, so a result is only as current
 * as the last successful refresh. The constructor takes the first snapshot; later ones wait for a
 * caller's request.
 */
#include "uilibs/tx/ColourMapX11.h"

#include <cstring>

#include "base/plat/Assertion.h"
#include "uilibs/tx/ErrorCatcher.h"
#include "uilibs/tx/XDisplay.h"

namespace tx {

ColourMapX11::ColourMapX11() {
  PLAT_ASSERT(numColours() <= 256);
  refresh();
}

void ColourMapX11::lookup(int index, rfb::Colour* colour) const {
  // As unsigned, -1 becomes a huge value and fails the first test. The second covers a snapshot
  // left empty by a failed first read.
  if (static_cast<unsigned>(index) >= static_cast<unsigned>(numColours()) ||
      static_cast<size_t>(index) >= colours.size())
    return;
  // 16 to 8 bits, rounded: 0 stays 0 and 0xffff becomes 255.
  auto scale = [](unsigned v) { return static_cast<int>((v - v / 256 + 127) >> 8); };
  const XColor& c = colours[index];
  colour->r = scale(c.red);
  colour->g = scale(c.green);
  colour->b = scale(c.blue);
}

int ColourMapX11::numColours() const {
  return DefaultVisual(dpy, DefaultScreen(dpy))->map_entries;
}

bool ColourMapX11::refresh() {
  int n = numColours();
  // Value-initialised, because the memcmp below compares whole structs, pad byte included.
  std::vector<XColor> fresh(n > 0 ? n : 0);
  for (size_t i = 0; i < fresh.size(); i++)
    fresh[i].pixel = i;

  try {
    ErrorCatcher catcher(100);
    int installed = 0;
    Colormap* list = XListInstalledColormaps(dpy, rootWindow, &installed);
    Colormap colormap = installed > 0 ? list[0] : DefaultColormap(dpy, DefaultScreen(dpy));
    if (list)
      XFree(list);
    if (!fresh.empty())
      XQueryColors(dpy, colormap, fresh.data(), n);
    catcher.check("XQueryColors failed", false);
  } catch (XErrorException&) {
    return false;
  }

  // On the first successful read 0 held colours meet, say, 256 fresh ones: a change, found without
  // memcmp.
  if (fresh.size() == colours.size() &&
      (fresh.empty() || memcmp(fresh.data(), colours.data(), fresh.size() * sizeof(XColor)) == 0))
    return false;
  colours.swap(fresh);
  return true;
}

} // namespace tx
