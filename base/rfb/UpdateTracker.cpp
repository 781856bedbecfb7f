/*
 * Reduces a run of copies and changes to one copy with one offset plus a changed region. addCopied
 * gathers a pending copy, flushPendingCopy folds it into the other two before a change is added or
 * an update handed out, and getUpdate passes on what lies within clip. The receiver copies first,
 * so changed must cover whatever that copy gets wrong.
 */
#include "base/rfb/UpdateTracker.h"

namespace rfb {

namespace {

// The area of the bounding box, not the number of pixels: a cheap estimate that counts gaps too.
long long area(const Region& r) {
  if (r.isEmpty())
    return 0;
  Rect e = r.extents();
  return static_cast<long long>(e.width()) * e.height();
}

} // namespace

UpdateTracker::~UpdateTracker() = default;

void SimpleUpdateTracker::addChanged(const Region& region) {
  if (region.isEmpty())
    return;
  // The pending copy came first; folded later, it could treat this change as part of its source.
  flushPendingCopy();
  changed.unite(region);
}

void SimpleUpdateTracker::addCopied(const Region& dest, const Point& delta) {
  if (dest.isEmpty())
    return;
  if (!pendingCopy.isEmpty() && delta == pendingDelta &&
      !dest.translated(-delta).intersects(pendingCopy)) {
    pendingCopy.unite(dest);
    return;
  }
  flushPendingCopy();
  pendingCopy = dest;
  pendingDelta = delta;
}

void SimpleUpdateTracker::flushPendingCopy() {
  if (pendingCopy.isEmpty())
    return;
  Region src = pendingCopy.translated(-pendingDelta);
  Region overlap;
  overlap.setIntersection(src, copied);
  if (!overlap.isEmpty()) {
    // The pending copy reads pixels that the earlier copy wrote: chain the two.
    Region movedChanges;
    // The receiver copies old pixels, so a changed source pixel makes its destination changed too.
    movedChanges.setIntersection(overlap, changed);
    changed.unite(movedChanges.translated(pendingDelta));
    Region chained = overlap.translated(pendingDelta);
    Region written;
    written.setUnion(pendingCopy, copied);
    // Whatever either copy wrote outside the chained part cannot use the combined offset and goes
    // out as changed.
    written.subtract(chained);
    changed.unite(written);
    copied = std::move(chained);
    copyDelta = copyDelta + pendingDelta;
  } else if (area(pendingCopy) < area(copied)) {
    changed.unite(pendingCopy);
  } else {
    Region movedChanges;
    movedChanges.setIntersection(src, changed);
    changed.unite(movedChanges.translated(pendingDelta));
    changed.unite(copied);
    copied = std::move(pendingCopy);
    copyDelta = pendingDelta;
  }
  pendingCopy.clear();
  pendingDelta = Point();
}

void clipUpdate(UpdateInfo* info, const Region& clip) {
  info->copied.intersect(clip);
  if (!info->copied.isEmpty()) {
    // Only a copy whose source lies in the clip too stays a copy.
    Region kept = info->copied.translated(-info->copyDelta);
    kept.intersect(clip);
    kept.translate(info->copyDelta);
    Region lost;
    lost.setSubtraction(info->copied, kept);
    info->changed.unite(lost);
    info->copied = std::move(kept);
    if (info->copied.isEmpty())
      info->copyDelta = Point();
  } else {
    info->copyDelta = Point();
  }
  info->changed.intersect(clip);
}

void SimpleUpdateTracker::getUpdate(UpdateInfo* info, const Region& clip) {
  flushPendingCopy();
  info->copied = copied;
  info->copyDelta = copyDelta;
  info->changed = changed;

  // What was copied outside clip is not sent as a copy, so it stays here as changed.
  changed.unite(copied);
  changed.subtract(clip);
  copied.clear();
  copyDelta = Point();

  clipUpdate(info, clip);
}

void SimpleUpdateTracker::clear() {
  pendingCopy.clear();
  copied.clear();
  changed.clear();
  copyDelta = Point();
  pendingDelta = Point();
}

} // namespace rfb
