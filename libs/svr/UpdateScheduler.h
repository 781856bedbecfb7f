// Decides when the changes the desktop collects go to the server core as one update: a short
// batch delay after the first change has passed, the minimum period since the previous update has
// passed, and the server core waits for an update.
#pragma once

#include <cstdint>
#include <optional>

#include "base/plat/ConfigParameter.h"
#include "base/plat/Timer.h"
#include "base/rfb/UpdateTracker.h"

namespace svr {

class SServer;

extern plat::IntParameter updatePeriod;
extern plat::IntParameter updateBatchDelay;

class UpdateScheduler : public rfb::SimpleUpdateTracker, public plat::Timer::Callback {
public:
  class Callback {
  public:
    virtual ~Callback() = default;
    // Called just before an update is taken: the desktop adds what it still holds back.
    virtual void prepareUpdate() = 0;
  };

  explicit UpdateScheduler(Callback* callback);
  ~UpdateScheduler() override;

  // A change was reported: a batch starts unless one is collecting.
  void trigger();
  // Sends an update when it is due; called on requests and by the timers. Nothing goes out
  // when nothing changed: the request stays outstanding.
  void tryUpdate();
  bool timerExpired(plat::Timer* timer) override;
  // Cuts what is held to area, the rect of a new capture buffer; moved pixels whose source
  // lies outside it become changed ones.
  void fitTo(const rfb::Region& area);
  // Forgets what is held and any batch under way, for a desktop that stops.
  void reset();

  // Set while the desktop is started; null while it is stopped.
  SServer* server = nullptr;

private:
  // Everything held, taken out of the tracker.
  rfb::UpdateInfo take();

  Callback* callback;
  plat::Timer periodTimer{this};
  plat::Timer batchTimer{this};
  // The batch delay has passed and an update waits to go out.
  bool ready = false;
  // When the last update went out (monotonic ticks); the period timer runs only while an update
  // waits for the period since then to pass.
  std::optional<int64_t> lastUpdate;
};

} // namespace svr
