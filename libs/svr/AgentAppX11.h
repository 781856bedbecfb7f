// The agent application as it stands before the desktop exists: it takes the server core's
// channel, greets it, forwards the log, and answers every control message as the server
// connection does while the desktop is stopped. A "start" fails, because there is no desktop to
// start, which ends the channel and so the agent.
#pragma once

#include "base/io/IoHolder.h"
#include "base/io/MsgIpc.h"

namespace svr {

class AgentAppX11 : public io::MsgIpc::Callback, public io::MsgIpc::Reader {
public:
  // Accepts the channel: "init", "initRectAndPf", then the IPC log destination is attached.
  explicit AgentAppX11(io::IoHolder connection);
  ~AgentAppX11() override;

  // The channel closed: the log destination is detached and the loop quits with 0.
  void closed(io::MsgIpc* channel) override;
  // The control messages of the server connection.
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* channel) override;

  io::MsgIpc server;

private:
  void accept(io::IoHolder& connection);
  void start();
  void setParams(rdr::InStream& in);
  // "desktopFailure" with the exception's message and type, after the queued log lines.
  void desktopFailure(const plat::Exception& e);
};

} // namespace svr
