// Colour maps: the colours that the index values of a colour-mapped pixel format stand for.
#pragma once

namespace rfb {

// Each channel 0..255.
struct Colour {
  int r = 0;
  int g = 0;
  int b = 0;
};

class ColourMap {
public:
  virtual ~ColourMap();
  // Callers ask only for indices 0..numColours() - 1.
  virtual void lookup(int index, Colour* colour) const = 0;
  virtual int numColours() const = 0;
  // The entry of the smallest squared distance, the lower index on a tie; 0 for an empty map.
  virtual int findNearest(const Colour& colour) const;
};

class ColourMapRW : public ColourMap {
public:
  virtual void set(int index, const Colour& colour) = 0;
  // Sets every entry of other here, at the same index.
  virtual void copyFrom(const ColourMap& other);
};

} // namespace rfb
