/*
 * Keeps a set of pixels as non-overlapping 16-bit boxes inside a pixman region, and combines,
 * moves, snaps, serialises and tiles such sets. A single box lives in the extents alone with a
 * null data pointer; longer lists sit in heap storage that this class sometimes fills directly.
 * Box lists given to setBoxes or read are kept as they are if isBanded accepts them, and are
 * otherwise rebuilt by union. Plain rects go through build, which clamps them to 16 bits and
 * unites them pairwise.
 */
#include "base/rfb/Region.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "base/plat/Assertion.h"
#include "base/plat/DString.h"
#include "base/rdr/InStream.h"
#include "base/rdr/OutStream.h"

namespace rfb {

// The same storage is viewed both as pixman's boxes and as RgnRect, so size and field positions
// must match exactly.
static_assert(sizeof(RgnRect) == sizeof(pixman_box16_t), "boxes are read in place");
static_assert(offsetof(RgnRect, x1) == offsetof(pixman_box16_t, x1) &&
                  offsetof(RgnRect, y1) == offsetof(pixman_box16_t, y1) &&
                  offsetof(RgnRect, x2) == offsetof(pixman_box16_t, x2) &&
                  offsetof(RgnRect, y2) == offsetof(pixman_box16_t, y2),
              "boxes are read in place");

namespace {

pixman_box16_t toBox(const RgnRect& b) { return pixman_box16_t{b.x1, b.y1, b.x2, b.y2}; }

// The boxes follow directly after the header, so data must not be null.
pixman_box16_t* boxesOf(pixman_region16_data_t* data) {
  return reinterpret_cast<pixman_box16_t*>(data + 1);
}

// Whether the boxes are in banded order, none empty, and their bounding box is extents.
bool isBanded(const RgnRect& extents, int count, const RgnRect* boxes) {
  // Needs at least one box. The smallest y1 is never searched for, because in banded order the
  // first box has it.
  RgnRect bounds = boxes[0];
  for (int i = 0; i < count; ++i) {
    const RgnRect& b = boxes[i];
    if (b.isEmpty())
      return false;
    if (i > 0) {
      const RgnRect& prev = boxes[i - 1];
      // Boxes of one band need a gap between them: after {0,0,5,4}, a box {6,0,9,4} passes, while
      // {5,0,9,4} touches and is rejected since the two should be one box.
      bool sameBand = b.y1 == prev.y1 && b.y2 == prev.y2 && b.x1 > prev.x2;
      if (!sameBand && b.y1 < prev.y2)
        return false;
    }
    bounds.x1 = std::min(bounds.x1, b.x1);
    bounds.x2 = std::max(bounds.x2, b.x2);
    bounds.y2 = std::max(bounds.y2, b.y2);
  }
  return bounds == extents;
}

} // namespace

void Region::check(pixman_bool_t p) {
  PLAT_ASSERT(p);
}

Region::Region(const Rect& r) {
  RgnRect box(r);
  if (box.isEmpty()) {
    pixman_region_init(&rgn);
  } else {
    pixman_box16_t b = toBox(box);
    pixman_region_init_with_extents(&rgn, &b);
  }
}

Region::Region(const Region& other) {
  // The copy inspects its destination, which must therefore be a valid region first.
  pixman_region_init(&rgn);
  check(pixman_region_copy(&rgn, &other.rgn));
}

Region::Region(Region&& other) noexcept : rgn(other.rgn) {
  // The storage now belongs to this region; resetting the other keeps its destructor from freeing
  // it too.
  pixman_region_init(&other.rgn);
}

Region& Region::operator=(const Region& other) {
  if (this != &other)
    check(pixman_region_copy(&rgn, &other.rgn));
  return *this;
}

Region& Region::operator=(Region&& other) noexcept {
  if (this != &other) {
    pixman_region_fini(&rgn);
    rgn = other.rgn;
    pixman_region_init(&other.rgn);
  }
  return *this;
}

void Region::swap(Region& other) noexcept {
  std::swap(rgn, other.rgn);
}

void Region::clear() {
  pixman_region_fini(&rgn);
  pixman_region_init(&rgn);
}

const RgnRect* Region::boxes() const {
  // A lone box is returned as a pointer to the extents themselves, so the result holds only until
  // the region changes.
  if (!rgn.data)
    return &extentsBox();
  return reinterpret_cast<const RgnRect*>(boxesOf(rgn.data));
}

void Region::setUnion(const Region& a, const Region& b) {
  check(pixman_region_union(&rgn, &a.rgn, &b.rgn));
}

void Region::setIntersection(const Region& a, const Region& b) {
  check(pixman_region_intersect(&rgn, &a.rgn, &b.rgn));
}

void Region::setSubtraction(const Region& a, const Region& b) {
  check(pixman_region_subtract(&rgn, &a.rgn, &b.rgn));
}

bool Region::intersects(const Region& other) const {
  if (isEmpty() || other.isEmpty())
    return false;
  const RgnRect& a = extentsBox();
  const RgnRect& b = other.extentsBox();
  // Far edges are exclusive, so boxes that merely touch share no pixel. Overlapping extents prove
  // nothing yet, as the boxes inside may still miss each other, hence the full intersection below.
  if (a.x2 <= b.x1 || b.x2 <= a.x1 || a.y2 <= b.y1 || b.y2 <= a.y1)
    return false;
  Region common;
  common.setIntersection(*this, other);
  return !common.isEmpty();
}

void Region::translate(const Point& delta) {
  // An empty region can still carry a position in its extents, left by setBoxes; this resets it
  // instead of moving it.
  if (isEmpty()) {
    clear();
    return;
  }
  const RgnRect& e = extentsBox();
  // Wide arithmetic, because adding or negating an extreme int offset would overflow.
  long long dx = delta.x, dy = delta.y;
  bool inRange = e.x1 + dx >= INT16_MIN && e.y1 + dy >= INT16_MIN && e.x2 + dx <= INT16_MAX &&
                 e.y2 + dy <= INT16_MAX;
  if (!inRange) {
    // The algebra would keep boxes squashed onto the edge: cut the region to the part that
    // stays inside 16 bits first, so that the translation below never clamps.
    RgnRect window(RgnRect::clamp(INT16_MIN - dx), RgnRect::clamp(INT16_MIN - dy),
                   RgnRect::clamp(INT16_MAX - dx), RgnRect::clamp(INT16_MAX - dy));
    // With dx = 100 the window ends at 32667, which lands on 32767. With dx = 70000 both x edges
    // clamp to -32768, so nothing can remain.
    if (window.isEmpty()) {
      clear();
      return;
    }
    check(pixman_region_intersect_rect(&rgn, &rgn, window.x1, window.y1, window.x2 - window.x1,
                                       window.y2 - window.y1));
    if (isEmpty()) {
      clear();
      return;
    }
  }
  pixman_region_translate(&rgn, static_cast<int>(dx), static_cast<int>(dy));
}

Region Region::translated(const Point& delta) const {
  Region r(*this);
  r.translate(delta);
  return r;
}

bool Region::operator==(const Region& other) const {
  // Empty regions are equal whatever position their extents hold, which pixman's own comparison
  // would take into account.
  if (isEmpty() || other.isEmpty())
    return isEmpty() && other.isEmpty();
  return pixman_region_equal(&rgn, &other.rgn);
}

// Initialises out without freeing what it held, and needs count >= 1, since 0 would recurse
// without end. Halving, such as 5 into 2 and 3, puts each rect through about log2(count) unions
// instead of merging it into an ever longer list.
void Region::build(pixman_region16_t* out, int count, const Rect* rects) {
  if (count == 1) {
    RgnRect box(rects[0]);
    if (box.isEmpty()) {
      pixman_region_init(out);
    } else {
      pixman_box16_t b = toBox(box);
      pixman_region_init_with_extents(out, &b);
    }
    return;
  }
  int half = count / 2;
  pixman_region16_t second;
  build(out, half, rects);
  build(&second, count - half, rects + half);
  pixman_bool_t ok = pixman_region_union(out, out, &second);
  // Released before the check, so that a failed union does not skip it.
  pixman_region_fini(&second);
  check(ok);
}

Region Region::fromRects(int count, const Rect* rects) {
  Region r;
  if (count > 0) {
    // build overwrites its output, so the old contents are released first.
    pixman_region_fini(&r.rgn);
    build(&r.rgn, count, rects);
  }
  return r;
}

void Region::addRects(int count, const Rect* rects) {
  if (count <= 0)
    return;
  pixman_region16_t built;
  build(&built, count, rects);
  if (isEmpty()) {
    pixman_region_fini(&rgn);
    // Takes over the built storage, which is why built is not released on this path.
    rgn = built;
    return;
  }
  pixman_bool_t ok = pixman_region_union(&rgn, &rgn, &built);
  pixman_region_fini(&built);
  check(ok);
}

void Region::uniteBoxesOf(int count, const RgnRect* list) {
  // Copied before the assignment replaces this region, because list may point into its own
  // storage, as it does in read.
  std::vector<Rect> rects(list, list + count);
  *this = fromRects(count, rects.data());
}

void Region::setBox(const RgnRect& box) {
  pixman_region_fini(&rgn);
  if (box.isEmpty()) {
    pixman_region_init(&rgn);
  } else {
    pixman_box16_t b = toBox(box);
    pixman_region_init_with_extents(&rgn, &b);
  }
}

void Region::reserveBoxes(long count) {
  // Enough room leaves boxes, count and extents as they were; growing discards the old boxes.
  // Either way the caller has to set the count and extents.
  if (rgn.data && rgn.data->size >= count)
    return;
  size_t bytes = sizeof(pixman_region16_data_t) + static_cast<size_t>(count) * sizeof(pixman_box16_t);
  // The algebra frees box storage with free().
  void* p = malloc(bytes);
  PLAT_ASSERT(p);
  pixman_region_fini(&rgn);
  rgn.data = static_cast<pixman_region16_data_t*>(p);
  rgn.data->size = count;
  rgn.data->numRects = 0;
}

void Region::setBoxes(const RgnRect& extentsArg, int count, const RgnRect* list) {
  const RgnRect extentsBox = extentsArg; // may be this region's own extents
  if (count <= 0) {
    // Own storage is kept for reuse. Pixman's shared empty block has size 0 and must not be
    // written to.
    if (rgn.data && rgn.data->size > 0)
      rgn.data->numRects = 0;
    else
      clear();
    // An empty result remembers the top left corner: extents starting at 5,6 become {5,6,5,6}.
    rgn.extents = pixman_box16_t{extentsBox.x1, extentsBox.y1, extentsBox.x1, extentsBox.y1};
    return;
  }
  if (!isBanded(extentsBox, count, list)) {
    uniteBoxesOf(count, list);
    return;
  }
  if (count == 1) {
    setBox(extentsBox);
    return;
  }
  reserveBoxes(count);
  // list may be part of this region's own boxes. It then fits the existing storage, so
  // reserveBoxes frees nothing, and memmove copes with the overlap.
  memmove(boxesOf(rgn.data), list, static_cast<size_t>(count) * sizeof(pixman_box16_t));
  rgn.data->numRects = count;
  rgn.extents = toBox(extentsBox);
}

Region Region::snappedToGrid(const Point& multipleOf, const Point& origin) const {
  PLAT_ASSERT(multipleOf.x > 0 && multipleOf.y > 0);
  // Division truncates towards zero, so negative remainders need a step down: with step 16 and
  // origin 0, -5 goes down to -16 and up to 0, and 20 goes up to 32. A result beyond 16 bits is
  // clamped and may then lie off the grid.
  auto down = [](long long v, long long origin, long long step) {
    long long k = (v - origin) / step;
    if ((v - origin) % step < 0)
      --k;
    return RgnRect::clamp(origin + k * step);
  };
  auto up = [&](long long v, long long origin, long long step) {
    long long k = (v - origin) / step;
    if ((v - origin) % step > 0)
      ++k;
    return RgnRect::clamp(origin + k * step);
  };
  int count = numRects();
  const RgnRect* list = boxes();
  std::vector<Rect> snapped;
  snapped.reserve(count);
  for (int i = 0; i < count; ++i) {
    const RgnRect& b = list[i];
    snapped.emplace_back(down(b.x1, origin.x, multipleOf.x), down(b.y1, origin.y, multipleOf.y),
                         up(b.x2, origin.x, multipleOf.x), up(b.y2, origin.y, multipleOf.y));
  }
  // Snapped boxes can overlap or coincide, so they are united again rather than stored as a list.
  return fromRects(count, snapped.data());
}

namespace {

void writeBox(rdr::OutStream& os, const RgnRect& b) {
  os.writeU16(static_cast<uint16_t>(b.x1));
  os.writeU16(static_cast<uint16_t>(b.y1));
  os.writeU16(static_cast<uint16_t>(b.x2));
  os.writeU16(static_cast<uint16_t>(b.y2));
}

pixman_box16_t readBox(rdr::InStream& is) {
  pixman_box16_t b;
  b.x1 = static_cast<int16_t>(is.readU16());
  b.y1 = static_cast<int16_t>(is.readU16());
  b.x2 = static_cast<int16_t>(is.readU16());
  b.y2 = static_cast<int16_t>(is.readU16());
  return b;
}

} // namespace

void Region::write(rdr::OutStream& os) const {
  int count = numRects();
  // The count has 16 bits on the wire. A longer list is sent as its bounding box, which may cover
  // more than the region.
  if (count > UINT16_MAX) {
    os.writeU16(1);
    writeBox(os, extentsBox());
    return;
  }
  os.writeU16(static_cast<uint16_t>(count));
  writeBox(os, extentsBox());
  // With fewer than two boxes the extents already say everything, and read expects no list.
  if (count < 2)
    return;
  const RgnRect* list = boxes();
  for (int i = 0; i < count; ++i)
    writeBox(os, list[i]);
}

// A negative *state starts a new region; otherwise it is the number of boxes already stored, so a
// read that stopped midway continues when called again with the same state and region.
void Region::read(rdr::InStream& is, int* state) {
  // While the boxes arrive, size holds the count being read and numRects the boxes complete,
  // so that the region stays sound whatever happens in between.
  if (*state < 0) {
    int count = is.readU16();
    pixman_box16_t extentsRead = readBox(is);
    is.setCheckpoint();
    // The extents alone decide here: an empty box gives an empty region, whichever of the two
    // counts was sent.
    if (count < 2) {
      setBox(reinterpret_cast<const RgnRect&>(extentsRead));
      return;
    }
    reserveBoxes(count);
    // Storage kept from earlier may be larger, but the loop below uses size as its end.
    rgn.data->size = count;
    rgn.data->numRects = 0;
    rgn.extents = extentsRead;
    *state = 0;
  }
  // Fails if the region was changed between two calls of the same read.
  PLAT_ASSERT(rgn.data && *state == rgn.data->numRects);
  pixman_box16_t* list = boxesOf(rgn.data);
  while (*state < rgn.data->size) {
    list[*state] = readBox(is);
    // Marking the stream after each whole box keeps its position in step with *state.
    is.setCheckpoint();
    rgn.data->numRects = ++*state;
  }
  *state = -1;
  const RgnRect* read = reinterpret_cast<const RgnRect*>(list);
  // Received boxes are not assumed to be in order or to match the extents.
  if (!isBanded(extentsBox(), numRects(), read))
    uniteBoxesOf(numRects(), read);
}

void Region::describe(plat::DString& out) const {
  char text[Rect::TextSize];
  out.appendFormat("num rects %3d extents %s\n", numRects(), extents().print(text));
  const RgnRect* list = boxes();
  for (int i = 0; i < numRects(); ++i)
    out.appendFormat("    rect %s\n", Rect(list[i]).print(text));
}

// Holds pointers into the region's boxes, so the region must outlive the iterator and stay
// unchanged.
Region::TileIterator::TileIterator(const Region& region, int maxArea_, int multipleOf_)
    : box(region.boxes()), end(region.boxes() + region.numRects()), maxArea(maxArea_),
      multipleOf(multipleOf_) {
  if (!done())
    enterBox();
}

void Region::TileIterator::enterBox() {
  boxRect = Rect(*box);
  x = boxRect.x1;
  y = boxRect.y1;
  tileWidth = boxRect.width();
  tileHeight = boxRect.height();
  // A box below maxArea is a single tile of its own size, not rounded to multipleOf.
  if (static_cast<long long>(tileWidth) * tileHeight < maxArea)
    return;
  PLAT_ASSERT(multipleOf > 0);
  // A smaller maxArea would give tiles of no width and an iterator that never advances.
  PLAT_ASSERT(maxArea / multipleOf >= multipleOf);
  tileHeight = multipleOf;
  // With maxArea 4096 and multipleOf 16, tiles are 256 by 16. A box 100 wide is narrower than
  // that, so its tiles become 100 wide and 16 * (40 / 16) = 32 high.
  tileWidth = multipleOf * ((maxArea / multipleOf) / multipleOf);
  if (boxRect.width() < tileWidth) {
    tileWidth = boxRect.width();
    tileHeight = multipleOf * ((maxArea / tileWidth) / multipleOf);
  }
}

Rect Region::TileIterator::tile() const {
  // Clipping trims the last column and row: a box 200 high in tiles of 32 ends with one 8 high.
  return Rect(x, y, x + tileWidth, y + tileHeight).clippedTo(boxRect);
}

// Goes along a row, then down, then to the next box, whose tile size is worked out afresh.
void Region::TileIterator::next() {
  x += tileWidth;
  if (x < boxRect.x2)
    return;
  x = boxRect.x1;
  y += tileHeight;
  if (y < boxRect.y2)
    return;
  ++box;
  if (!done())
    enterBox();
}

} // namespace rfb
