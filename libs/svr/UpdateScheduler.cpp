#include "libs/svr/UpdateScheduler.h"

#include <climits>

#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
#include "base/plat/time.h"
#include "libs/svr/SServer.h"

namespace svr {

plat::IntParameter updatePeriod("UpdatePeriod", "Minimum time in milliseconds between updates", 25,
                                true, nullptr, 0, INT_MAX);
plat::IntParameter updateBatchDelay("UpdateBatchDelay",
                                    "Time in milliseconds to delay in order to batch updates", 1,
                                    true, nullptr, 0, INT_MAX);

namespace {

plat::LogSrc vlog("UpdateScheduler");

} // namespace

UpdateScheduler::UpdateScheduler(Callback* callback_) : callback(callback_) {}

UpdateScheduler::~UpdateScheduler() {
  periodTimer.stop();
  batchTimer.stop();
}

void UpdateScheduler::trigger() {
  if (!batchTimer.manager)
    batchTimer.start(updateBatchDelay.getInt());
}

bool UpdateScheduler::timerExpired(plat::Timer* timer) {
  if (timer == &batchTimer)
    ready = true;
  tryUpdate();
  return false;
}

rfb::UpdateInfo UpdateScheduler::take() {
  flushPendingCopy();
  rfb::UpdateInfo update;
  update.copied = std::move(copied);
  update.copyDelta = copyDelta;
  update.changed = std::move(changed);
  copyDelta = rfb::Point();
  return update;
}

void UpdateScheduler::fitTo(const rfb::Region& area) {
  rfb::UpdateInfo held = take();
  rfb::clipUpdate(&held, area);
  copied = std::move(held.copied);
  copyDelta = held.copyDelta;
  changed = std::move(held.changed);
}

void UpdateScheduler::reset() {
  clear();
  ready = false;
  batchTimer.stop();
  periodTimer.stop();
}

void UpdateScheduler::tryUpdate() {
  if (periodTimer.manager || !ready || !server || !server->updateRequested())
    return;
  int64_t now = plat::getMonoTime();
  int period = updatePeriod.getInt();
  if (period > 0 && lastUpdate) {
    int64_t wait = *lastUpdate + period * plat::ticksPerMs - now;
    if (wait > 0) {
      // Rounded up, so the next update is never closer than the period to the last one.
      periodTimer.start(static_cast<int>((wait + plat::ticksPerMs - 1) / plat::ticksPerMs));
      return;
    }
  }
  ready = false;
  rfb::UpdateInfo update;
  bool taken = false;
  try {
    callback->prepareUpdate();
    update = take();
    taken = true;
    // A batch whose changes were already sent, or fell outside the buffer, is not worth an
    // update: the request waits for a real change.
    if (update.copied.isEmpty() && update.changed.isEmpty())
      return;
    lastUpdate = now;
    server->fbUpdate(update);
  } catch (const plat::Exception& e) {
    char text[plat::Exception::MessageSize];
    plat::exceptionText(text, e);
    vlog.error("%s", text);
    // What could not be sent goes out with the next update; a copy that never arrived is
    // sent as changed pixels.
    if (taken) {
      changed.unite(update.changed);
      changed.unite(update.copied);
    }
  }
}

} // namespace svr
