// The event manager that waits with select(): one wait and one dispatch per processEvents.
#pragma once

#include <sys/select.h>
#include <sys/time.h>

#include <cstdint>

#include "base/io/FdManager.h"

namespace io {

class FdSelectManager : public FdManager {
public:
  explicit FdSelectManager(bool nested);

  // Waits until a watched descriptor is ready, the next timer is due, a signal interrupts, or
  // timeoutMs passes (< 0: no limit), then dispatches. False only when the caller's own
  // time-out ran out with nothing ready and no timer due. Descriptors of 1024 and above are
  // never watched.
  bool processEvents(int timeoutMs);

  // One wait of processEvents: forever when !limited, else tv.
  struct Wait {
    bool limited = false;
    timeval tv{};
    bool boundedByTimer = false;
  };
  // The wait for the next timer ticksToTimer (100 ns) away (-1: none) and the caller's own
  // time-out (< 0: none), whichever is shorter. A timer is waited for to the microsecond,
  // rounded up so that it is due when the wait ends; the caller's own time-out keeps a spare
  // millisecond.
  static Wait waitFor(int64_t ticksToTimer, int timeoutMs);

protected:
  void interestChanged(FdHandler* h, bool read, bool write) override;

  HandlerSet readSet;
  HandlerSet writeSet;

private:
  // The descriptors of readSet and writeSet as select() takes them, rebuilt only after the
  // interest changed (a handler's descriptor does not change while it has interest).
  fd_set readWatched;
  fd_set writeWatched;
  int nfds = 0;
  bool watchedStale = true;
};

} // namespace io
