// The event manager that waits with select(): one wait and one dispatch per processEvents.
#pragma once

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

protected:
  void interestChanged(FdHandler* h, bool read, bool write) override;

  HandlerSet readSet;
  HandlerSet writeSet;
};

} // namespace io
