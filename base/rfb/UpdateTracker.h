// Update trackers: what changed and what was moved by copying between two framebuffer updates.
#pragma once

#include "base/rfb/Rect.h"
#include "base/rfb/Region.h"

namespace rfb {

// The receiver first copies the pixels at copied - copyDelta into copied, then takes the pixels
// of changed.
struct UpdateInfo {
  Region copied;
  Point copyDelta;
  Region changed;
};

// Cuts the update to clip; copied destinations whose source lies outside it become changed.
void clipUpdate(UpdateInfo* info, const Region& clip);

class UpdateTracker {
public:
  virtual ~UpdateTracker();
  // The pixels of dest now are those that were at dest - delta.
  virtual void addCopied(const Region& dest, const Point& delta) = 0;
  virtual void addChanged(const Region& region) = 0;
};

// Keeps one copy with its offset, the changed region, and a pending copy that later copies of the
// same offset join as long as they read nothing that it writes.
class SimpleUpdateTracker : public UpdateTracker {
public:
  void addCopied(const Region& dest, const Point& delta) override;
  void addChanged(const Region& region) override;
  // Folds the pending copy into the copied and changed regions. Whoever takes the update
  // without getUpdate calls it first.
  void flushPendingCopy();
  // Hands out the update within clip; what lies outside stays here as changed.
  void getUpdate(UpdateInfo* info, const Region& clip);
  void clear();

protected:
  Region copied;
  Point copyDelta;
  Region changed;
  Region pendingCopy;
  Point pendingDelta;
};

} // namespace rfb
