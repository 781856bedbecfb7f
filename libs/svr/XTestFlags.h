// Whether the X server offers XTest: probed once per process by whichever of the desktop, the
// keyboard and the pointer needs it first.
#pragma once

namespace svr {

extern bool xtestProbed;
extern bool xtestPresent;

} // namespace svr
