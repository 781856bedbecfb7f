/*
 * Carries display mode requests from the channel to a DisplayMode and reports back whether modes
 * are supported and, once, that they were updated.
 */
#include "libs/svr/AgentDisplayMode.h"

#include "base/rdr/InStream.h"
#include "base/rdr/OutStreamV4.h"

namespace svr {

AgentDisplayMode::AgentDisplayMode(io::MsgIpc* channel_) : channel(channel_) {
  channel->registerReader("setDisplayMode", this);
  ipc = channel;
  rdr::OutStreamV4& out = channel->writeMsg("displayModesSupported");
  out.writeU8(displayMode.supported ? 1 : 0);
  out.endMsg(true);
}

AgentDisplayMode::~AgentDisplayMode() = default;

void AgentDisplayMode::displayModesUpdated() {
  if (updatesSent)
    return;
  channel->writeMsg("displayModesUpdated").endMsg(true);
  // Set only after the message is finished: if the write throws, the next update tries again.
  updatesSent = true;
}

bool AgentDisplayMode::readMsg(const char*, rdr::InStream& in, io::MsgIpc*) {
  int width = static_cast<int>(in.readU32());
  int height = static_cast<int>(in.readU32());
  displayMode.setMode(width, height);
  return true;
}

} // namespace svr
