/*
 * Asks the X server for XTest through tx::dpy, which must be open by the first call, and keeps the
 * answer in function statics; a log given only to a later call gets no message.
 */
#include "libs/svr/XTestFlags.h"

#include <X11/extensions/XTest.h>

#include "base/plat/LogSrc.h"
#include "uilibs/tx/XDisplay.h"

namespace svr {

bool xtestPresent(plat::LogSrc* log) {
  static bool probed = false;
  static bool present = false;
  if (probed)
    return present;
  probed = true;
  int eventBase, errorBase, major, minor;
  present = XTestQueryExtension(tx::dpy, &eventBase, &errorBase, &major, &minor);
  if (log && present)
    log->debug("XTest extension present - version %d.%d", major, minor);
  else if (log)
    log->error("XTest extension not present - unable to inject events or display while server is grabbed");
  return present;
}

} // namespace svr
