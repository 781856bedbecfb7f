#include "libs/svr/AgentServerX11.h"

#include "base/os/AppLoop.h"
#include "base/plat/LogSrc.h"
#include "uilibs/tx/XDisplay.h"

namespace svr {

namespace {

plat::LogSrc vlog("AgentServerX11");

} // namespace

AgentServerX11::AgentServerX11(SDesktop* desktop_, bool, io::IoHolder connection)
    : desktop(desktop_), clipboard(tx::dpy ? std::make_unique<SClipboardX11>(this) : nullptr),
      server(this, desktop_) {
  server.accept(connection.release());
}

AgentServerX11::~AgentServerX11() = default;

void AgentServerX11::desktopStarted(bool started) {
  if (clipboard)
    clipboard->mgr.setMonitoring(started && enableClipboard.getValue());
}

void AgentServerX11::serverDisconnected() {
  vlog.info("Quitting on server disconnect");
  os::AppLoop::quit(0);
}

void AgentServerX11::clipboardChanged(int length, const char* text) {
  server.serverCutText(length, text);
}

} // namespace svr
