// Desktop processes of other accounts on a private X server, for tests and benchmarks of the
// desktop owner: setups for BackgroundChild.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace testsupport {

// A desktop process of account uid on display, with connections X connections, each with one
// window that announces the process and has children (then lowered to the bottom of the stack,
// where a walk of the display begins), declaring the desktop's owner unless declared is -1. The
// result is "ready" once the server has it all; the windows last as long as the child.
std::function<std::string()> windowsOfUser(uid_t uid, const std::string& display, int children,
                                           long declared = -1, int connections = 1);

} // namespace testsupport
