// The agent's side of the channel: the server connection, told when the desktop starts or stops
// and when the channel is gone; the clipboard bridge, whose changes it sends; and, for an agent
// running as root, the desktop owner's reports.
#pragma once

#include <memory>

#include "base/io/IoHolder.h"
#include "libs/svr/SClipboardX11.h"
#include "libs/svr/SServerAgent.h"
#include "uilibs/tx/DesktopUidMonitor.h"

namespace svr {

class AgentServerX11 : public SServerAgent::Callback,
                       public SClipboardX11::Callback,
                       public tx::DesktopUidMonitor::Callback,
                       public plat::ParameterChangedCallback {
public:
  // Builds the clipboard bridge when an X display is open; accepts the connection, which sends
  // "init" and "initRectAndPf" and attaches the log. Running as root with an X display, it also
  // watches who owns the desktop.
  AgentServerX11(SDesktop* desktop, bool runningAsRoot, io::IoHolder connection);
  ~AgentServerX11() override;

  // The clipboard is watched only while the desktop is started and EnableClipboard is on.
  void desktopStarted(bool started) override;
  // EnableClipboard changed ("setParams"): obeyed at once.
  void parameterChanged(plat::ConfigParameter* param, int priority) override;
  // The channel closed: the loop quits with 0.
  void serverDisconnected() override;
  // "serverCutText".
  void clipboardChanged(int length, const char* text) override;
  // "desktopUidChanged" with the owner's X authority file (empty when none is known).
  void desktopUidChanged(int uid) override;

  SDesktop* desktop;
  std::unique_ptr<SClipboardX11> clipboard;  // null without an X display
  SServerAgent server;
  std::unique_ptr<tx::DesktopUidMonitor> ownerMonitor;

private:
  // Watching starts or stops as the desktop's state and EnableClipboard say; once switched on,
  // the text the clipboard holds then is taken as found, not sent, as at the agent's start (the
  // same text copied again later is sent).
  void watchClipboard(bool started);
};

} // namespace svr
