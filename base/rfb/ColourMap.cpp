/*
 * Searches and copies maps entry by entry through the virtual calls alone, leaving storage to
 * derived classes.
 */
#include "base/rfb/ColourMap.h"

namespace rfb {

ColourMap::~ColourMap() = default;

int ColourMap::findNearest(const Colour& colour) const {
  int n = numColours();
  int best = 0;
  // Negative means nothing compared yet, so entry 0 is taken whatever its distance.
  long long bestDistance = -1;
  for (int i = 0; i < n; ++i) {
    Colour c;
    lookup(i, &c);
    long long dr = colour.r - c.r, dg = colour.g - c.g, db = colour.b - c.b;
    long long distance = dr * dr + dg * dg + db * db;
    if (bestDistance < 0 || distance < bestDistance) {
      best = i;
      bestDistance = distance;
    }
  }
  return best;
}

void ColourMapRW::copyFrom(const ColourMap& other) {
  int n = other.numColours();
  for (int i = 0; i < n; ++i) {
    Colour c;
    other.lookup(i, &c);
    set(i, c);
  }
}

} // namespace rfb
