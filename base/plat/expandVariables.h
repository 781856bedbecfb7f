// Expansion of $NAME and ${NAME} references in texts such as "$HOME/.qiv" and log paths.
#pragma once

#include <map>

#include "base/plat/DString.h"
#include "base/plat/strutil.h"

namespace plat {

using VariableMap = std::map<String, String, StringLess>;

// Replaces "${NAME}" (any bytes up to the next '}', or the rest of the text when it is missing)
// and "$NAME" (a run of ASCII letters, digits and '_') by the value from vars (may be null),
// then from the environment when useEnvironment is set. "$$" and "${}" give "$"; a '$' before
// anything else is dropped. Values are not expanded again. A name found nowhere throws
// "unknown environment variable: NAME" when failIfUnknown is set and expands to nothing otherwise.
DString expandVariables(const char* text, const VariableMap* vars, bool failIfUnknown,
                        bool useEnvironment);

} // namespace plat
