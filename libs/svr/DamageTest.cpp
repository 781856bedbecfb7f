#include "libs/svr/DamageTest.h"

#include "base/rfb/UpdateTracker.h"

namespace svr {

namespace {
constexpr int BlockSize = 16;
}

DamageTest::DamageTest(DamageTestCallback* callback_, rfb::PixelBuffer* buffer_)
    : callback(callback_), buffer(buffer_) {
  buffer->grabAll();
  comparer.setSource(buffer);
  comparer.copyFromSource(comparer.syncGeometry(nullptr));
  timer.start(IntervalMs);
}

DamageTest::~DamageTest() = default;

rfb::Region DamageTest::screen() const {
  return rfb::Region(buffer->getRect());
}

void DamageTest::addDamage(const rfb::Region& r) {
  if (!r.isEmpty() && r != screen())
    nonFull = true;
  damage.unite(r);
}

bool DamageTest::timerExpired(plat::Timer*) {
  rfb::UpdateInfo update;
  update.changed = screen();
  buffer->grabAll();
  comparer.compare(&update);
  if (update.copied.isEmpty() && update.changed.isEmpty())
    return true;

  callback->flushDamage();
  // Measured in the comparer's blocks, which start at the buffer's corner: a buffer of one
  // monitor need not start on a multiple of 16.
  const rfb::RgnRect corner(buffer->getRect());
  damage = damage.snappedToGrid(rfb::Point(BlockSize, BlockSize), rfb::Point(corner.x1, corner.y1));
  rfb::Region missed;
  missed.setSubtraction(update.changed, damage);
  // Nothing of this object is touched after the verdict.
  callback->damageTestResult(this, !damage.isEmpty(), missed.isEmpty(), nonFull);
  return false;
}

} // namespace svr
