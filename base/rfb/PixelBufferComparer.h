// Finds which 16 x 16 blocks of a framebuffer really changed, against a private copy of it.
#pragma once

#include "base/plat/NonCopyable.h"
#include "base/rfb/PixelBuffer.h"
#include "base/rfb/Region.h"
#include "base/rfb/UpdateTracker.h"

namespace rfb {

// The copy is kept equal to the source over every area that compare scans; areas outside an
// update's changed and copied regions are neither scanned nor refreshed. Blocks are counted from
// the top-left corner of each compared rect, not from a global grid. With the SimpleRegions
// setting, an unchanged block of one colour right after a changed block in its strip is reported
// too, so that the region has fewer boxes.
class PixelBufferComparer : plat::NonCopyable {
public:
  PixelBufferComparer();

  // The source is not owned; null drops the copy's pixels.
  void setSource(PixelBuffer* source);
  // Makes the copy's format and rect follow the source's. Returns the area that counts as
  // changed because of it; a given update loses what the new geometry invalidates.
  Region syncGeometry(UpdateInfo* update);
  void copyFromSource(const Region& region);
  // Replaces the update's changed region by the blocks of changed | copied that really differ
  // from the copy once the update's copy is applied, and brings the copy up to date.
  void compare(UpdateInfo* update);
  // Adds the blocks of r that differ to changed and copies them; r must lie within the source.
  void compareRect(const Rect& r, Region* changed);

private:
  void copyTiles(const Region& region);
  // Moves the copy's rect, with the same pixels and size, to the corner p.
  void moveCopyTo(const Point& p);

  PixelBuffer* pb = nullptr;
  ManagedPixelBuffer copy;
};

} // namespace rfb
