#include "libs/svr/AgentServerX11.h"

#include "base/os/AppLoop.h"
#include "base/plat/LogSrc.h"

namespace svr {

namespace {

plat::LogSrc vlog("AgentServerX11");

} // namespace

AgentServerX11::AgentServerX11(SDesktop* desktop_, bool, io::IoHolder connection)
    : desktop(desktop_), server(this, desktop_) {
  server.accept(connection.release());
}

AgentServerX11::~AgentServerX11() = default;

void AgentServerX11::desktopStarted(bool) {
  // Clipboard monitoring follows the desktop here once the clipboard bridge exists.
}

void AgentServerX11::serverDisconnected() {
  vlog.info("Quitting on server disconnect");
  os::AppLoop::quit(0);
}

} // namespace svr
