#include "libs/svr/XTestFlags.h"

namespace svr {

bool xtestProbed = false;
bool xtestPresent = false;

} // namespace svr
