/*
 * Links the channel and the desktop for choosing a monitor: a name read from the channel goes to
 * the callback, and the monitor list goes out through the same channel, kept in ipc.
 */
#include "libs/svr/AgentMonitorSelect.h"

#include <algorithm>

#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
#include "base/plat/String.h"
#include "base/rdr/InStream.h"
#include "base/rdr/OutStreamV4.h"

namespace svr {

namespace {

plat::LogSrc vlog("AgentMonitorSelect");

} // namespace

AgentMonitorSelect::AgentMonitorSelect(io::MsgIpc* channel, MonitorSelectCallback* callback_)
    : callback(callback_) {
  ipc = channel;
  channel->registerReader("setMonitor", this);
}

AgentMonitorSelect::~AgentMonitorSelect() = default;

bool AgentMonitorSelect::readMsg(const char*, rdr::InStream& in, io::MsgIpc*) {
  plat::String name = in.readShortString(true);
  const char* text = name.get();
  // A null and an empty name both become null, the callback's value for no selection. The text
  // belongs to the local name, so the pointer ends with this call.
  callback->selectMonitor(text && *text ? text : nullptr);
  return true;
}

void AgentMonitorSelect::monitorsUpdated(const std::vector<MonitorRecord>& records,
                                         const char* monitorParam, const char* activeMonitor) {
  try {
    // The count is one byte: a longer list is cut rather than sent with a wrong count.
    size_t count = std::min<size_t>(records.size(), 255);
    rdr::OutStreamV4& out = ipc->writeMsg("monitorsUpdated");
    // The loop uses this same count, so 300 records go out as 255 followed by exactly 255 entries.
    out.writeU8(static_cast<uint8_t>(count));
    for (size_t i = 0; i < count; ++i)
      records[i].write(out);
    out.writeShortString(monitorParam);
    out.writeShortString(activeMonitor);
    out.endMsg(true);
  } catch (const plat::Exception& e) {
    vlog.info("%s", e.message);
  }
}

} // namespace svr
