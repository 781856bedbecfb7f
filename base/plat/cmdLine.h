// Quoting and splitting of command-line texts: what appendCmdLineArg builds, splitCmdLine takes
// apart into the same arguments.
#pragma once

#include <vector>

#include "base/plat/DString.h"
#include "base/plat/String.h"

namespace plat {

// Appends one argument after a blank, in double quotes when it is empty or holds a blank, tab,
// newline or double quote.
void appendCmdLineArg(DString& cmd, const char* arg);
// Appends the arguments of a command-line text to out.
void splitCmdLine(std::vector<String>& out, const char* cmd);

} // namespace plat
