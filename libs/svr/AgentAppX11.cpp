#include "libs/svr/AgentAppX11.h"

#include <climits>
#include <cstring>

#include "base/io/LogDestIpc.h"
#include "base/os/AppLoop.h"
#include "base/plat/ConfigParameter.h"
#include "base/plat/Configuration.h"
#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
#include "base/rdr/InStream.h"
#include "base/rdr/OutStreamV4.h"
#include "base/rfb/PixelFormat.h"
#include "base/rfb/Rect.h"

namespace svr {

namespace {

plat::LogSrc appLog("AgentAppX11");
plat::LogSrc serverSideLog("AgentServerX11");
plat::LogSrc vlog("SServerAgent");

// Read by the server connection and its owner once the desktop exists.
plat::BoolParameter enableClipboard("EnableClipboard", "Enable clipboard monitoring in agent",
                                    false, true);
plat::BoolParameter agentDebugUpdates("_AgentDebugUpdates", "", false);

// The first field of "init", the one field of the channel in little-endian order.
constexpr uint32_t protocolMarker = 0xCB9ECA7C;
// The control messages that the server connection reads.
const char* const controlMessages[] = {"start",   "stop",          "fbUpdateRequest", "pointerEvent",
                                       "keyEvent", "clientCutText", "setParams"};
// The longest value of a "setParams" setting.
constexpr unsigned maxParamValue = 1024;

void writeRect(rdr::OutStream& out, const rfb::Rect& r) {
  out.writeS32(r.x1);
  out.writeS32(r.y1);
  out.writeS32(r.x2);
  out.writeS32(r.y2);
}

} // namespace

AgentAppX11::AgentAppX11(io::IoHolder connection) : server(this, "Server", false, true) {
  server.replyBadMsg = true;
  for (const char* name : controlMessages)
    server.registerReader(name, this);
  accept(connection);
}

AgentAppX11::~AgentAppX11() {
  plat::LogDestIpc::instance().attach(nullptr);
}

void AgentAppX11::accept(io::IoHolder& connection) {
  try {
    server.close(false);
    server.accept(connection.release());
    rdr::OutStreamV4& init = server.writeMsg("init");
    for (int shift = 0; shift < 32; shift += 8)
      init.writeU8(static_cast<uint8_t>(protocolMarker >> shift));
    init.endMsg(false);
    // Without a desktop: an empty rectangle in the format the server connection starts from.
    rdr::OutStreamV4& rectAndPf = server.writeMsg("initRectAndPf");
    writeRect(rectAndPf, rfb::Rect());
    rfb::PixelFormat::rgb888().write(rectAndPf);
    rectAndPf.endMsg(true);
    plat::LogDestIpc::instance().attach(&server);
  } catch (const plat::Exception& e) {
    vlog.info("%s", e.message);
  }
}

void AgentAppX11::closed(io::MsgIpc*) {
  plat::LogDestIpc::instance().attach(nullptr);
  serverSideLog.info("Quitting on server disconnect");
  os::AppLoop::quit(0);
}

bool AgentAppX11::readMsg(const char* name, rdr::InStream& in, io::MsgIpc* channel) {
  if (strcmp(name, "setParams") == 0) {
    setParams(in);
  } else if (strcmp(name, "start") == 0) {
    start();
  } else {
    char text[256];
    snprintf(text, sizeof(text), "%s (desktop started %d)", name, 0);
    vlog.error("Bad message from server %s", text);
    channel->sendBadMsg(text);
  }
  return true;
}

void AgentAppX11::start() {
  vlog.info("Starting desktop");
  plat::Exception e("No desktop to start");
  char text[plat::Exception::MessageSize];
  plat::exceptionText(text, e);
  vlog.info("Starting desktop failed: %s", text);
  desktopFailure(e);
  throw e;
}

void AgentAppX11::desktopFailure(const plat::Exception& e) {
  char text[plat::Exception::MessageSize];
  plat::exceptionText(text, e);
  vlog.debug("desktopFailure: %s", text);
  plat::LogDestIpc::instance().flushQueue();
  try {
    rdr::OutStreamV4& out = server.writeMsg("desktopFailure");
    out.writeShortString(e.message);
    out.writeShortString(e.type);
    out.endMsg(true);
  } catch (const plat::Exception& failure) {
    vlog.info("%s", failure.message);
  }
}

// Settings until the body ends; each one read in full is committed, so a body still arriving
// continues with the next setting.
void AgentAppX11::setParams(rdr::InStream& in) {
  while (!in.atEnd()) {
    plat::String name = in.readShortString(true);
    plat::String value = in.readString(maxParamValue, true);
    uint32_t priority = in.readU32();
    in.setCheckpoint();
    plat::ConfigParameter* param = plat::Configuration::global()->getParam(name.str(), true);
    if (!param) {
      vlog.error("Unknown parameter '%s'", name.str());
      continue;
    }
    // Above the int range a priority would turn negative and pile up below the default.
    if (priority > static_cast<uint32_t>(INT_MAX)) {
      vlog.error("Bad priority for parameter '%s': %u", name.str(), priority);
      continue;
    }
    param->reset(priority == 0);
    if (priority > 0) {
      param->setFromText(value.str(), static_cast<int>(priority));
      continue;
    }
    plat::String defaultText = param->valueText();
    if (plat::strCompare(defaultText.get(), value.get()) != 0)
      vlog.error("Bad default for parameter '%s': '%s' != '%s'", name.str(),
                 value.isNull() ? "" : value.str(), defaultText.str());
  }
}

} // namespace svr
