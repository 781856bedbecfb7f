// The agent's side of the channel: the server connection, told when the desktop starts or stops
// and when the channel is gone, and, for an agent running as root, the desktop owner's reports.
#pragma once

#include <memory>

#include "base/io/IoHolder.h"
#include "libs/svr/SServerAgent.h"
#include "uilibs/tx/DesktopUidMonitor.h"

namespace svr {

class AgentServerX11 : public SServerAgent::Callback, public tx::DesktopUidMonitor::Callback {
public:
  // Accepts the connection, which sends "init" and "initRectAndPf" and attaches the log. Running
  // as root with an X display, it also watches who owns the desktop.
  AgentServerX11(SDesktop* desktop, bool runningAsRoot, io::IoHolder connection);
  ~AgentServerX11() override;

  void desktopStarted(bool started) override;
  // The channel closed: the loop quits with 0.
  void serverDisconnected() override;
  // "desktopUidChanged" with the owner's X authority file (empty when none is known).
  void desktopUidChanged(int uid) override;

  SDesktop* desktop;
  SServerAgent server;
  std::unique_ptr<tx::DesktopUidMonitor> ownerMonitor;
};

} // namespace svr
