// Checks the X server's damage reports against real frame changes, so that the desktop knows
// whether it may rely on them or must poll.
#pragma once

#include "base/plat/Timer.h"
#include "base/rfb/PixelBuffer.h"
#include "base/rfb/PixelBufferComparer.h"
#include "base/rfb/Region.h"

namespace svr {

class DamageTest;

// Implemented by the desktop.
class DamageTestCallback {
public:
  // Fetch the damage the X server holds now and pass it to the test's addDamage.
  virtual void flushDamage() = 0;
  // The verdict, given once, from inside the test's own timer callback: any = some damage was
  // reported, all = every real change was reported, nonFull = some report was not the whole
  // screen. The test has ended; its owner must delete it only once that callback has returned.
  virtual void damageTestResult(DamageTest* test, bool any, bool all, bool nonFull) = 0;
  virtual ~DamageTestCallback() = default;
};

// Grabs the whole buffer every 5 seconds and compares it with the last grab in 16 x 16 blocks
// counted from the buffer's corner; at the first cycle that finds a change it checks that the
// damage reported since the test began covers every changed block.
class DamageTest : public plat::Timer::Callback {
public:
  // Grabs the buffer now and starts the timer. Neither argument is owned.
  DamageTest(DamageTestCallback* callback, rfb::PixelBuffer* buffer);
  ~DamageTest() override;

  // Every damage region the desktop fetched, clipped to the buffer.
  void addDamage(const rfb::Region& r);
  bool timerExpired(plat::Timer* timer) override;

  static constexpr int IntervalMs = 5000;

private:
  rfb::Region screen() const;

  DamageTestCallback* callback;
  rfb::PixelBuffer* buffer;
  plat::Timer timer{this};
  // Everything reported since the test began.
  rfb::Region damage;
  rfb::PixelBufferComparer comparer;
  bool nonFull = false;
};

} // namespace svr
