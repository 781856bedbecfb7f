#include "libs/svr/UpdateScheduler.h"

#include <climits>

#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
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

void UpdateScheduler::tryUpdate() {
  if (periodTimer.manager || !ready || !server || !server->updateRequested())
    return;
  ready = false;
  if (updatePeriod.getInt() > 0)
    periodTimer.start(updatePeriod.getInt());
  rfb::UpdateInfo update;
  bool taken = false;
  try {
    callback->prepareUpdate();
    flushPendingCopy();
    update.copied = copied;
    update.copyDelta = copyDelta;
    update.changed = changed;
    copied.clear();
    changed.clear();
    copyDelta = rfb::Point();
    taken = true;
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
