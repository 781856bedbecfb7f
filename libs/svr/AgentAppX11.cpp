#include "libs/svr/AgentAppX11.h"

#include <unistd.h>

#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
#include "base/rdr/OutStreamV4.h"
#include "uilibs/tx/TXUtil.h"

namespace svr {

namespace {

plat::LogSrc vlog("AgentAppX11");

// The channel is still held at destruction only when the agent was told to quit (by a signal);
// the server core may have stopped reading, or read slowly: everything still to be sent then
// has this long in all, and what has not left by then is dropped. Keys and buttons are released
// all the same, and the process ends well before a service stop would kill it.
constexpr int quitWriteBudgetMs = 1000;

} // namespace

AgentAppX11::AgentAppX11(io::IoHolder connection)
    : desktop(this), serverSide(&desktop, getuid() == 0, std::move(connection)),
      displayModes(&serverSide.server.channel),
      monitorSelect(&serverSide.server.channel, &desktop) {
  io::MsgIpc& channel = serverSide.server.channel;
  ownerReader.ipc = &channel;
  channel.registerReader("SetXServerOwner", &ownerReader);
}

AgentAppX11::~AgentAppX11() {
  serverSide.server.channel.limitWriteWaits(quitWriteBudgetMs);
}

void AgentAppX11::monitorsUpdated(const std::vector<MonitorRecord>& records, const char* monitorParam,
                                  const char* activeMonitor) {
  monitorSelect.monitorsUpdated(records, monitorParam, activeMonitor);
}

void AgentAppX11::clientCutText(int length, const char* text) {
  SClipboardX11* clipboard = serverSide.clipboard.get();
  if (!clipboard)
    return;
  // The agent's own text is then not reported back as a change.
  Time time = tx::getServerTime();
  clipboard->mgr.window.lastSelectionTime = time;
  clipboard->mgr.window.acquireSelections(length, text, time);
}

void AgentAppX11::captureBroken(bool broken) {
  try {
    rdr::OutStreamV4& out = serverSide.server.channel.writeMsg("captureBroken");
    out.writeU8(broken ? 1 : 0);
    out.endMsg(true);
  } catch (const plat::Exception& e) {
    vlog.info("%s", e.message);
  }
}

const ipc_perm* AgentAppX11::getShmPerms() {
  return ownerReader.getShmPerms();
}

} // namespace svr
