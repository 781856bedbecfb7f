// Privilege elevation: rewrites a launch's argument vector so that the command runs as root
// through a front end (the ElevateCmd setting, pkexec in a desktop session, or su or sudo in a
// terminal emulator that asks for the password).
#pragma once

#include <vector>

#include "base/plat/String.h"

namespace os {

class LaunchProcess;

// Rewrites launcher.cfg.args in place; title (may be null) names the program in the terminal's
// window title. Front ends are run by the absolute paths found for them. Throws when no front end
// can be found, or when ElevateCmd does not name an absolute path owned by root and writable by
// nobody else.
void getElevateProg(LaunchProcess& launcher, const char* title);

// args becomes prefix followed by the old args; with singleArg, by one argument holding the old
// args for a shell: each in single quotes (a quote inside as '\''), separated by one blank.
void prependCommand(std::vector<plat::String>& args, const std::vector<plat::String>& prefix,
                    bool singleArg);

} // namespace os
