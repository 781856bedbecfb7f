// Display modes on the agent channel: "setDisplayMode" from the server core, and
// "displayModesSupported" and "displayModesUpdated" to it.
#pragma once

#include "base/io/MsgIpc.h"
#include "libs/svr/DisplayMode.h"

namespace svr {

class AgentDisplayMode : public DisplayMode::Callback, public io::MsgIpc::Reader {
public:
  // Reads "setDisplayMode" on channel and sends "displayModesSupported"; a write error leaves
  // the constructor.
  explicit AgentDisplayMode(io::MsgIpc* channel);
  ~AgentDisplayMode() override;

  // Sends "displayModesUpdated" the first time only, in the whole life of the agent.
  void displayModesUpdated() override;
  // "setDisplayMode": U32 width, U32 height; no reply.
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* channel) override;

  io::MsgIpc* channel;
  DisplayMode displayMode{this};
  bool updatesSent = false;
};

} // namespace svr
