/*
 * Runs the desktop on behalf of a server core at the other end of an IPC channel. accept() takes a
 * connection and sends the opening messages; readMsg() then picks a handler for each control
 * message and calls the desktop, while the desktop's reports go back as messages. started decides
 * which control messages are accepted, and handler and cutText carry a partly received message
 * from one call to the next. requestOutstanding joins the two directions: a request sets it, and
 * fbUpdate() or stopping the desktop clears it.
 */
#include "libs/svr/SServerAgent.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/io/LogDestIpc.h"
#include "base/plat/Assertion.h"
#include "base/plat/Configuration.h"
#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
#include "base/plat/unix/SharedMem.h"
#include "base/rdr/Exceptions.h"
#include "base/rdr/InStream.h"
#include "base/rdr/OutStreamV4.h"
#include "base/rfb/ColourMap.h"
#include "base/rfb/Cursor.h"
#include "base/rfb/PixelBuffer.h"
#include "base/rfb/UpdateTracker.h"
#include "libs/svr/agentChannel.h"

namespace svr {

plat::BoolParameter enableClipboard("EnableClipboard", "Enable clipboard monitoring in agent",
                                    false, true);

namespace {

plat::LogSrc vlog("SServerAgent");

plat::BoolParameter agentDebugUpdates("_AgentDebugUpdates", "", false);

// The longest reason text of "closeClients".
constexpr int maxReasonText = 1024;

} // namespace

SServerAgent::SServerAgent(Callback* callback_, SDesktop* desktop_)
    : channel(this, serverChannelName, false, true), callback(callback_), desktop(desktop_) {
  for (const char* name : {"start", "stop", "fbUpdateRequest", "pointerEvent", "keyEvent",
                           "clientCutText", "setParams"})
    channel.registerReader(name, this);
  channel.replyBadMsg = true;
}

SServerAgent::~SServerAgent() {
  // Cleared first, so that stopDesktop() below does not call back into the owner during
  // destruction.
  callback = nullptr;
  if (started)
    stopDesktop();
  // The log destination was given a pointer to channel in accept() and must drop it before the
  // channel is destroyed.
  plat::LogDestIpc::instance().attach(nullptr);
  cutText.reset();
  // The channel, a member, goes next; this reader's registrations end with it.
}

// Runs write and logs a plat::Exception instead of passing it on, so a lost channel does not break
// the desktop code that was reporting. Exceptions of other types still reach the caller.
template <typename Write> void SServerAgent::sendLogged(Write write) {
  try {
    write();
  } catch (const plat::Exception& e) {
    vlog.info("%s", e.message);
  }
}

void SServerAgent::accept(io::Io* connection) {
  try {
    // The previous connection and its desktop session end before the new one is taken over, so the
    // new server core begins with a stopped desktop and has to send start.
    channel.close(false);
    if (started)
      stopDesktop();
    // exchange() nulls connection before accept() runs, so the catch block shuts down only a
    // connection that was not yet handed to the channel.
    channel.accept(std::exchange(connection, nullptr));

    rdr::OutStreamV4& init = channel.writeMsg("init");
    for (int shift = 0; shift < 32; shift += 8)
      init.writeU8(static_cast<uint8_t>(protocolMarker >> shift));
    init.endMsg(false);

    rdr::OutStreamV4& rectAndPf = channel.writeMsg("initRectAndPf");
    writeRect(rectAndPf, desktop->getRect());
    desktop->getPixelFormat().write(rectAndPf);
    rectAndPf.endMsg(true);

    plat::LogDestIpc::instance().attach(&channel);
  } catch (const plat::Exception& e) {
    vlog.info("%s", e.message);
    if (connection)
      connection->shutdown(false, false);
  }
}

void SServerAgent::closed(io::MsgIpc*) {
  if (started)
    stopDesktop();
  plat::LogDestIpc::instance().attach(nullptr);
  if (callback)
    callback->serverDisconnected();
}

void SServerAgent::ipcReset(io::MsgIpc*) {
  // A message cut off by the loss of the connection is not continued on the next one.
  handler = nullptr;
  cutText.reset();
}

void SServerAgent::stopDesktop() {
  vlog.info("Stopping desktop");
  PLAT_ASSERT(desktop);
  desktop->stop();
  started = false;
  // A request left over from this session would make readFbUpdateRequest() treat the first one of
  // the next session as a duplicate and not pass it on.
  requestOutstanding = false;
  if (callback)
    callback->desktopStarted(false);
}

// Reading control messages.

SServerAgent::Handler SServerAgent::handlerFor(const char* name) const {
  // Settings are accepted in both states, so they can arrive before the desktop starts.
  if (strcmp(name, "setParams") == 0)
    return &SServerAgent::readSetParams;
  if (!started)
    return strcmp(name, "start") == 0 ? &SServerAgent::readStart : nullptr;
  static const struct {
    const char* name;
    Handler handler;
  } whileStarted[] = {
      {"stop", &SServerAgent::readStop},
      {"fbUpdateRequest", &SServerAgent::readFbUpdateRequest},
      {"pointerEvent", &SServerAgent::readPointerEvent},
      {"keyEvent", &SServerAgent::readKeyEvent},
      {"clientCutText", &SServerAgent::readClientCutText},
  };
  for (const auto& entry : whileStarted) {
    if (strcmp(name, entry.name) == 0)
      return entry.handler;
  }
  return nullptr;
}

// Returns false when the message needs more data; handler then stays set, and the next call goes
// on with it without looking at the name again. Once the handler finishes or throws, handler is
// cleared so that the next message is looked up afresh.
bool SServerAgent::readMsg(const char* name, rdr::InStream& in, io::MsgIpc* from) {
  if (!handler) {
    handler = handlerFor(name);
    if (!handler) {
      char text[256];
      snprintf(text, sizeof(text), "%s (desktop started %d)", name, started ? 1 : 0);
      vlog.error("Bad message from server %s", text);
      from->sendBadMsg(text);
      return true;
    }
  }
  try {
    if (!(this->*handler)(in))
      return false;
  } catch (rdr::BlockException&) {
    return false;
  } catch (...) {
    handler = nullptr;
    throw;
  }
  handler = nullptr;
  return true;
}

bool SServerAgent::readStart(rdr::InStream&) {
  vlog.info("Starting desktop");
  try {
    desktop->start(this);
  } catch (const plat::Exception& e) {
    char text[plat::Exception::MessageSize];
    plat::exceptionText(text, e);
    vlog.info("Starting desktop failed: %s", text);
    // The server core is told the cause before the exception goes on through readMsg(). started is
    // still false, so handlerFor() would accept another start.
    desktopFailure(e);
    throw;
  }
  started = true;
  if (callback)
    callback->desktopStarted(true);
  return true;
}

bool SServerAgent::readStop(rdr::InStream&) {
  PLAT_ASSERT(desktop);
  if (started)
    stopDesktop();
  return true;
}

bool SServerAgent::readFbUpdateRequest(rdr::InStream&) {
  if (agentDebugUpdates.getValue())
    vlog.debug("fbUpdateRequest, duplicate %d", requestOutstanding ? 1 : 0);
  // Requests are merged: until fbUpdate() answers, further ones do not reach the desktop.
  if (!requestOutstanding) {
    requestOutstanding = true;
    desktop->framebufferUpdateRequest();
  }
  return true;
}

// All fields are read before the desktop is called, so a read that blocks part way injects
// nothing. readKeyEvent() keeps the same order.
bool SServerAgent::readPointerEvent(rdr::InStream& in) {
  int x = in.readS32();
  int y = in.readS32();
  int buttonMask = static_cast<int>(in.readU32());
  bool relative = in.readU8() != 0;
  desktop->pointerEvent(rfb::Point(x, y), buttonMask, relative);
  return true;
}

bool SServerAgent::readKeyEvent(rdr::InStream& in) {
  unsigned keysym = in.readU32();
  bool down = in.readU8() != 0;
  desktop->keyEvent(keysym, down);
  return true;
}

// The text may arrive over many calls; the byte reader keeps what has come.
bool SServerAgent::readClientCutText(rdr::InStream& in) {
  // A len of 0 means that no text is in progress, so the length is read once per text and later
  // calls go straight to the byte reader. That is why an empty text is passed on at once and not
  // stored in cutText.
  if (cutText.len == 0) {
    int len = in.readS32();
    if (len < 0 || len > maxCutText) {
      vlog.error("clientCutText: bad length %d, closing the channel", len);
      throw plat::Exception(plat::formatted, "clientCutText: bad length %d", len);
    }
    if (len == 0) {
      desktop->clientCutText(0, "");
      return true;
    }
    // One more byte, so that the text arrives NUL-terminated.
    uint8_t* buf = new uint8_t[len + 1];
    buf[len] = 0;
    cutText.init(&in, len, buf, true);
    cutText.ownsData = true;
  }
  rdr::ByteReader::Block block = cutText.read(false);
  if (!block.data)
    return false;
  desktop->clientCutText(block.length, reinterpret_cast<const char*>(block.data));
  cutText.reset();
  in.setCheckpoint();
  return true;
}

// Settings until the body ends; each one read in full is committed, so a body still arriving
// continues with the next setting.
bool SServerAgent::readSetParams(rdr::InStream& in) {
  while (!in.atEnd()) {
    plat::String name = in.readShortString(true);
    plat::String value = in.readString(maxParamValue, true);
    uint32_t priority = in.readU32();
    // Moving the checkpoint only after all three fields means a setting cut off in its value is
    // read again from its name. It also comes before the checks, so a rejected setting is not read
    // twice.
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
    // Priority 0 carries the server core's idea of the default: it is only compared with this
    // side's default, and a difference is logged. A higher priority sets the value.
    if (priority > 0) {
      param->setFromText(value.str(), static_cast<int>(priority));
      continue;
    }
    plat::String defaultText = param->valueText();
    if (plat::strCompare(defaultText.get(), value.get()) != 0)
      vlog.error("Bad default for parameter '%s': '%s' != '%s'", name.str(),
                 value.isNull() ? "" : value.str(), defaultText.str());
  }
  return true;
}

// What the desktop reports.

void SServerAgent::setPixelBuffer(rfb::PixelBuffer* newPb) {
  plat::SharedMem* shm = newPb ? newPb->getSharedMem() : nullptr;
  int64_t seq = shm ? shm->seq : -1;
  rfb::Rect rect = newPb ? newPb->getRect() : rfb::Rect();
  rfb::PixelFormat format = newPb ? newPb->getPF() : rfb::PixelFormat();
  // The pointer alone does not tell whether anything changed: a buffer object can keep its address
  // while its segment, size or format changes.
  if (newPb == pb && seq == pbSeq && rect == pbRect && format.equal(pbFormat))
    return;
  int64_t previousSeq = pbSeq;
  pb = newPb;
  pbSeq = seq;
  pbRect = rect;
  pbFormat = format;
  // Nothing is sent for null, but pbSeq is now -1, so the next shared buffer counts as a new
  // segment and is sent with its descriptor.
  if (!pb)
    return;

  char formatText[rfb::PixelFormat::PrintSize] = "";
  vlog.info("setPixelBuffer %dx%d at %d,%d pf %s", rect.width(), rect.height(), rect.x1, rect.y1,
            format.print(formatText));
  if (!shm) {
    vlog.error("PB is not using shared memory");
    return;
  }
  // Filled before the server core hears of the buffer, so that it does not find stale pixels in
  // the segment. This is outside sendLogged(), so an exception from the grab reaches the caller.
  pb->grabAll();
  sendLogged([&] {
    int stride = 0;
    pb->getPixelsR(rect, &stride);
    rdr::OutStreamV4& out = channel.writeMsg("setPixelBuffer");
    format.write(out);
    writeRect(out, rect);
    out.writeU32(static_cast<uint32_t>(stride));
    // A new size or format within the same segment sends 0 and no descriptor; the server core goes
    // on with the segment it has.
    bool newSegment = previousSeq != seq;
    out.writeU8(newSegment);
    if (newSegment)
      shm->writeDescriptor(out);
    out.endMsg(true);
    setColourMapEntries(0, 0);
  });
}

void SServerAgent::setColourMapEntries(int firstColour, int nColours) {
  rfb::ColourMap* colourMap = pb ? pb->getColourMap() : nullptr;
  if (!pb || pb->getPF().trueColour || !colourMap)
    return;
  vlog.debug("setColourMapEntries: %d,%d", firstColour, nColours);
  // With 256 colours and firstColour 16, a count of 0 becomes 240.
  if (nColours == 0)
    nColours = colourMap->numColours() - firstColour;
  PLAT_ASSERT(firstColour >= 0 && firstColour < 256 && nColours > 0 && firstColour+nColours <= 256);
  sendLogged([&] {
    rdr::OutStreamV4& out = channel.writeMsg("setColourMapEntries");
    out.writeU8(static_cast<uint8_t>(firstColour));
    // The count travels less one, so that 256 fits into a byte as 255; the assertion above has
    // ruled out 0.
    out.writeU8(static_cast<uint8_t>(nColours - 1));
    for (int i = firstColour; i < firstColour + nColours; ++i) {
      rfb::Colour colour;
      colourMap->lookup(i, &colour);
      out.writeU8(static_cast<uint8_t>(colour.r));
      out.writeU8(static_cast<uint8_t>(colour.g));
      out.writeU8(static_cast<uint8_t>(colour.b));
    }
    out.endMsg(true);
  });
}

void SServerAgent::serverCutText(int len, const char* text) {
  sendLogged([&] {
    rdr::OutStreamV4& out = channel.writeMsg("serverCutText");
    out.writeU32(static_cast<uint32_t>(len));
    out.writeBytes(text, len);
    out.endMsg(true);
  });
}

void SServerAgent::bell() {
  sendLogged([&] { channel.writeMsg("bell").endMsg(true); });
}

void SServerAgent::localInput() {
  sendLogged([&] { channel.writeMsg("localInput").endMsg(true); });
}

void SServerAgent::desktopFailure(const plat::Exception& e) {
  char text[plat::Exception::MessageSize];
  plat::exceptionText(text, e);
  vlog.debug("desktopFailure: %s", text);
  // The lines that explain the failure reach the server core first.
  sendLogged([] { plat::LogDestIpc::instance().flushQueue(); });
  // Sent separately from the flush above, so a plat::Exception there does not keep the failure
  // itself from going out.
  sendLogged([&] {
    rdr::OutStreamV4& out = channel.writeMsg("desktopFailure");
    out.writeShortString(e.message);
    out.writeShortString(e.type);
    out.endMsg(true);
  });
}

void SServerAgent::closeClients(const FailureReason& reason) {
  sendLogged([&] {
    rdr::OutStreamV4& out = channel.writeMsg("closeClients");
    out.writeString(reason.longText ? reason.longText : reason.message, maxReasonText);
    out.writeShortString(reason.type);
    out.writeU32(reason.code);
    out.endMsg(true);
  });
}

void SServerAgent::fbUpdate(rfb::UpdateInfo& info) {
  bool empty = info.copied.isEmpty() && info.changed.isEmpty();
  if (agentDebugUpdates.getValue())
    vlog.debug("fbUpdate, empty %d", empty ? 1 : 0);
  if (!empty) {
    if (!pb)
      throw plat::Exception("fbUpdate: no pixel buffer to grab from");
    // The server core copies what the update names out of the segment: nothing outside the
    // buffer it was told of may be named.
    rfb::clipUpdate(&info, rfb::Region(pbRect));
    rfb::Region grabbed;
    // Copied areas are grabbed too, so the segment holds current pixels for both kinds of area
    // named in the message.
    grabbed.setUnion(info.changed, info.copied);
    pb->grabRegion(grabbed);
    if (agentDebugUpdates.getValue())
      vlog.debug("grabbed");
  }
  // Only now is the request answered: after a failed grab it is still outstanding.
  requestOutstanding = false;
  sendLogged([&] {
    rdr::OutStreamV4& out = channel.writeMsg("fbUpdate");
    info.copied.write(out);
    out.writeS32(info.copyDelta.x);
    out.writeS32(info.copyDelta.y);
    info.changed.write(out);
    out.endMsg(true);
    if (agentDebugUpdates.getValue())
      vlog.debug("sent fbUpdate");
  });
}

void SServerAgent::setCursorImage(const rfb::Cursor* cursor) {
  sendLogged([&] {
    rdr::OutStreamV4& out = channel.writeMsg("setCursorImage");
    // The flag says whether an image follows; for null the message ends after this 0.
    out.writeU8(cursor != nullptr);
    if (cursor) {
      rfb::CursorWithAlpha image(rfb::PixelFormat::argb8888(), rfb::Rect());
      cursor->copyInto(image);
      const rfb::Rect& rect = image.getRect();
      image.buffer.getPF().write(out);
      writeRect(out, rect);
      out.writeU32(static_cast<uint32_t>(image.alphaThreshold));
      size_t len = image.buffer.sizeBytes();
      out.writeU32(static_cast<uint32_t>(len));
      int stride = 0;
      const uint8_t* pixels = image.buffer.getPixelsR(rect, &stride);
      if (len > 0)
        out.writeBytes(pixels, static_cast<int>(len));
    }
    out.endMsg(true);
  });
}

void SServerAgent::setCursorPos(const rfb::Point& pos) {
  if (agentDebugUpdates.getValue())
    vlog.debug("setCursorPos %d%s%d", pos.x, ",", pos.y);
  sendLogged([&] {
    rdr::OutStreamV4& out = channel.writeMsg("setCursorPos");
    out.writeS32(pos.x);
    out.writeS32(pos.y);
    out.endMsg(true);
  });
}

void SServerAgent::setBlankRegion(const rfb::Region& region) {
  if (region == blankRegion)
    return;
  // Written without sendLogged(): an exception reaches the caller and blankRegion keeps its old
  // value, so the same region is tried again at the next call instead of being skipped as
  // unchanged.
  rdr::OutStreamV4& out = channel.writeMsg("setBlankRegion");
  region.write(out);
  out.endMsg(true);
  blankRegion = region;
}

} // namespace svr
