// Agent start-up: identity, the mode word, the parameter XML on request, logging into the
// channel, the launched-child handshake and the command-line parameters.
#pragma once

#include "base/io/IoHolder.h"

namespace svr {

// Returns the channel to the server core. A bad mode word ends the process with 1 after the
// message on stderr, "-paramsxml" after the mode word with 0 after the XML on stdout, and a help
// switch with 1 after the help; a failed handshake or an unknown setting throws.
io::IoHolder initAgent(int argc, char** argv);

} // namespace svr
