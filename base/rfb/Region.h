// Regions: sets of pixels as y-x banded 16-bit boxes, with their algebra, wire form and tiling.
#pragma once

#include <cstdint>

#include <pixman.h>

#include "base/rfb/Rect.h"

namespace rdr {
class InStream;
class OutStream;
} // namespace rdr

namespace plat {
class DString;
}

namespace rfb {

// Coordinates are clamped to [-32768, 32767]. An empty region has no boxes and collapsed extents;
// a one-box region keeps no storage (its box is the extents); larger regions keep their boxes
// sorted by y1 then x1, boxes of one band neither touching nor overlapping, and vertically
// adjacent bands with equal spans merged. Running out of memory ends the process.
class Region {
public:
  Region() { pixman_region_init(&rgn); }
  // Empty when the clamped rect is empty.
  explicit Region(const Rect& r);
  Region(const Region& other);
  Region(Region&& other) noexcept;
  Region& operator=(const Region& other);
  Region& operator=(Region&& other) noexcept;
  ~Region() { pixman_region_fini(&rgn); }
  void swap(Region& other) noexcept;

  void clear();
  bool isEmpty() const { return numRects() == 0; }
  // 1 for a one-box region.
  int numRects() const { return rgn.data ? static_cast<int>(rgn.data->numRects) : 1; }
  Rect extents() const { return Rect(extentsBox()); }
  const RgnRect& extentsBox() const { return reinterpret_cast<const RgnRect&>(rgn.extents); }
  // The numRects() boxes in banded order; the extents alone for a one-box region.
  const RgnRect* boxes() const;

  // This region becomes a op b; either operand may be this region.
  void setUnion(const Region& a, const Region& b);
  void setIntersection(const Region& a, const Region& b);
  void setSubtraction(const Region& a, const Region& b);
  void unite(const Region& other) { setUnion(*this, other); }
  void intersect(const Region& other) { setIntersection(*this, other); }
  void subtract(const Region& other) { setSubtraction(*this, other); }
  bool intersects(const Region& other) const;

  // Coordinates that leave 16 bits are clamped; boxes that fall wholly outside are dropped.
  void translate(const Point& delta);
  Region translated(const Point& delta) const;

  // Same pixels. Empty regions are equal whatever their collapsed extents.
  bool operator==(const Region& other) const;
  bool operator!=(const Region& other) const { return !(*this == other); }

  // Unites this region with the rects, built by halving the list.
  void addRects(int count, const Rect* rects);

  // Replaces the contents by boxes in banded order with their bounding box as extents, without
  // region arithmetic. A list that is not in that form is united box by box instead.
  void setBoxes(const RgnRect& extentsBox, int count, const RgnRect* boxes);

  // Every box widened outward to the grid origin + k * multipleOf; both components of multipleOf
  // must be positive.
  Region snappedToGrid(const Point& multipleOf, const Point& origin) const;

  // Wire form: U16 count (0 empty, 1 one box), the extents, and the boxes when the count is 2 or
  // more, every coordinate big-endian 16-bit. A region of more boxes than the count can carry is
  // written as its extents, which covers it.
  void write(rdr::OutStream& os) const;
  // Resumable: state is -1 before the region starts and again when it is complete. After a read
  // that would block the stream returns to its last checkpoint and the next call goes on with the
  // next box. A box list not in banded form is united box by box.
  void read(rdr::InStream& is, int* state);

  // Appends "num rects %3d extents %s\n" and a line "    rect %s\n" per box.
  void describe(plat::DString& out) const;

  // The boxes cut into tiles of at most maxArea pixels: a box of that area or more is cut into
  // rows multipleOf high (or more for a narrow box) and tiles a multiple of multipleOf wide.
  class TileIterator {
  public:
    // maxArea must be at least multipleOf squared.
    TileIterator(const Region& region, int maxArea, int multipleOf);
    bool done() const { return box == end; }
    Rect tile() const;
    void next();

  private:
    void enterBox();

    const RgnRect* box;
    const RgnRect* end;
    int maxArea;
    int multipleOf;
    Rect boxRect;
    int x = 0;
    int y = 0;
    int tileWidth = 0;
    int tileHeight = 0;
  };

private:
  // Checks the result of an allocating call of the algebra: the assertion "p".
  static void check(pixman_bool_t p);
  // Storage for at least count boxes, reusing the present storage when it is large enough.
  void reserveBoxes(long count);
  // The region of the rects, built by halving: the union of the regions of the two halves.
  static Region fromRects(int count, const Rect* rects);
  // The same into an uninitialised region; count must be positive.
  static void build(pixman_region16_t* out, int count, const Rect* rects);
  // Replaces the contents by the union of the boxes.
  void uniteBoxesOf(int count, const RgnRect* list);
  void setBox(const RgnRect& box);

  pixman_region16_t rgn;
};

} // namespace rfb
