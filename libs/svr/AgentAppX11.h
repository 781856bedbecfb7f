// The agent application: the X11 desktop, the server side of the channel and the readers of the
// server core's requests that are not about capture, built in that order and destroyed in
// reverse.
#pragma once

#include <sys/ipc.h>

#include "base/io/IoHolder.h"
#include "libs/svr/AgentDisplayMode.h"
#include "libs/svr/AgentMonitorSelect.h"
#include "libs/svr/AgentServerX11.h"
#include "libs/svr/AgentShmPermGetter.h"
#include "libs/svr/SDesktopX11.h"

namespace svr {

class AgentAppX11 : public SDesktopX11::Callback {
public:
  // The channel is accepted while the server side is built ("init", "initRectAndPf").
  explicit AgentAppX11(io::IoHolder connection);
  ~AgentAppX11() override;

  // Passed on to the monitor selection, which sends "monitorsUpdated".
  void monitorsUpdated(const std::vector<MonitorRecord>& records, const char* monitorParam,
                       const char* activeMonitor) override;
  // A viewer's text: the agent takes PRIMARY and CLIPBOARD with it (when a display is open).
  void clientCutText(int length, const char* text) override;
  // "captureBroken".
  void captureBroken(bool broken) override;
  // Null until "SetXServerOwner" named an owner.
  const ipc_perm* getShmPerms() override;

  SDesktopX11 desktop;
  AgentServerX11 serverSide;
  AgentShmPermGetter ownerReader;
  AgentDisplayMode displayModes;
  AgentMonitorSelect monitorSelect;
};

} // namespace svr
