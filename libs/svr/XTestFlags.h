// Whether the X server offers XTest: asked once per process by whichever of the desktop, the
// keyboard and the pointer needs it first.
#pragma once

namespace plat {
class LogSrc;
}

namespace svr {

// The first call asks the X server and, when log is given, logs the answer there; later calls
// answer from what it said.
bool xtestPresent(plat::LogSrc* log = nullptr);

} // namespace svr
