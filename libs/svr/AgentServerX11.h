// The agent's side of the channel: the server connection, told when the desktop starts or stops
// and when the channel is gone.
#pragma once

#include "base/io/IoHolder.h"
#include "libs/svr/SServerAgent.h"

namespace svr {

class AgentServerX11 : public SServerAgent::Callback {
public:
  // Accepts the connection, which sends "init" and "initRectAndPf" and attaches the log.
  AgentServerX11(SDesktop* desktop, bool runningAsRoot, io::IoHolder connection);
  ~AgentServerX11() override;

  void desktopStarted(bool started) override;
  // The channel closed: the loop quits with 0.
  void serverDisconnected() override;

  SDesktop* desktop;
  SServerAgent server;
};

} // namespace svr
