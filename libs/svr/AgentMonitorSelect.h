// Monitor selection over the channel: "setMonitor" in, "monitorsUpdated" out.
#pragma once

#include <vector>

#include "base/io/MsgIpc.h"
#include "libs/svr/MonitorRecord.h"

namespace svr {

// Implemented by the desktop, which decides what a name means.
class MonitorSelectCallback {
public:
  virtual ~MonitorSelectCallback() = default;
  // name is null for no selection; the callee copies what it keeps.
  virtual void selectMonitor(const char* name) = 0;
};

class MonitorSelectResponse {
public:
  virtual ~MonitorSelectResponse() = default;
  // The desktop's monitors, the Monitor parameter when it selects one, and the monitor the
  // capture is limited to; either text may be null.
  virtual void monitorsUpdated(const std::vector<MonitorRecord>& records, const char* monitorParam,
                               const char* activeMonitor) = 0;
};

class AgentMonitorSelect : public io::MsgIpc::Reader, public MonitorSelectResponse {
public:
  // Registers as the reader of "setMonitor" on channel (kept in ipc), which also takes the
  // replies.
  AgentMonitorSelect(io::MsgIpc* channel, MonitorSelectCallback* callback);
  ~AgentMonitorSelect() override;

  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* channel) override;
  // "monitorsUpdated"; a write error is logged and the message lost.
  void monitorsUpdated(const std::vector<MonitorRecord>& records, const char* monitorParam,
                       const char* activeMonitor) override;

private:
  MonitorSelectCallback* callback;
};

} // namespace svr
