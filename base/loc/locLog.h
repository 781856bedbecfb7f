// The log source "Localize", shared by the lookup, locale-selection and catalogue-file units.
#pragma once

#include "base/plat/LogSrc.h"

namespace loc {

extern plat::LogSrc locLog;

} // namespace loc
