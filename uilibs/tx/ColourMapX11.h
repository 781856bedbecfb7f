// The colours behind the pixels of a colour-mapped X screen: a copy of the colormap in use,
// refreshed on request.
#pragma once

#include <X11/Xlib.h>

#include <vector>

#include "base/rfb/ColourMap.h"

namespace tx {

class ColourMapX11 : public rfb::ColourMap {
public:
  // Reads the colours once; the screen's map may hold at most 256 of them.
  ColourMapX11();

  // Indices outside the map leave colour as it is.
  void lookup(int index, rfb::Colour* colour) const override;
  // The map_entries of the default screen's root visual.
  int numColours() const override;

  // Reads the colours of the installed colormap (the default one when none is installed) and
  // returns whether they differ from those held. A colormap that goes away while it is read
  // costs a logged X error and counts as no change.
  bool refresh();

private:
  std::vector<XColor> colours;
};

} // namespace tx
