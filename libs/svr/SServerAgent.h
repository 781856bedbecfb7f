// The agent's end of the channel "Server" to the server core: it greets the server core, turns
// what the desktop reports into messages, and reads the control messages that drive the desktop,
// each only in the desktop state that allows it.
#pragma once

#include <cstdint>

#include "base/io/MsgIpc.h"
#include "base/plat/ConfigParameter.h"
#include "base/rdr/ByteReader.h"
#include "base/rfb/PixelFormat.h"
#include "base/rfb/Rect.h"
#include "base/rfb/Region.h"
#include "libs/svr/SDesktop.h"
#include "libs/svr/SServer.h"

namespace svr {

// Whether the owner of the server connection watches the desktop's clipboard while started.
extern plat::BoolParameter enableClipboard;

class SServerAgent : public SServer,
                     public io::IoAcceptor,
                     public io::MsgIpc::Callback,
                     public io::MsgIpc::Reader {
public:
  // The longest clientCutText text taken from the server core; a longer one ends the channel.
  static constexpr int maxCutText = 16 * 1024 * 1024;
  // The longest value of a "setParams" setting.
  static constexpr unsigned maxParamValue = 1024;

  class Callback {
  public:
    virtual ~Callback() = default;
    virtual void desktopStarted(bool /*started*/) {}
    // The channel closed.
    virtual void serverDisconnected() {}
  };

  // Neither is owned; desktop outlives this object.
  SServerAgent(Callback* callback, SDesktop* desktop);
  // Stops a started desktop and detaches the IPC log destination.
  ~SServerAgent() override;

  // Drops any earlier connection, stops a started desktop, then sends "init" and
  // "initRectAndPf" on connection and attaches the IPC log destination to the channel.
  void accept(io::Io* connection) override;
  void closed(io::MsgIpc* channel) override;
  bool readMsg(const char* name, rdr::InStream& in, io::MsgIpc* channel) override;
  void ipcReset(io::MsgIpc* channel) override;

  void setPixelBuffer(rfb::PixelBuffer* pb) override;
  void setColourMapEntries(int first, int count) override;
  void serverCutText(int len, const char* text) override;
  void bell() override;
  bool updateRequested() override { return requestOutstanding; }
  void desktopFailure(const plat::Exception& e) override;
  void closeClients(const FailureReason& reason) override;
  // The request stays outstanding when the grab throws.
  void fbUpdate(rfb::UpdateInfo& info) override;
  void setCursorImage(const rfb::Cursor* cursor) override;
  void setCursorPos(const rfb::Point& pos) override;
  void localInput() override;
  // Sends only a region that differs from the last one sent; write errors reach the caller.
  void setBlankRegion(const rfb::Region& region) override;

  bool isStarted() const { return started; }

  // The channel "Server"; other parts of the agent register their readers on it.
  io::MsgIpc channel;

private:
  // A handler reads its message's fields; true when the message is done.
  using Handler = bool (SServerAgent::*)(rdr::InStream& in);
  // The handler of name in the current state, or null.
  Handler handlerFor(const char* name) const;
  bool readStart(rdr::InStream& in);
  bool readStop(rdr::InStream& in);
  bool readFbUpdateRequest(rdr::InStream& in);
  bool readPointerEvent(rdr::InStream& in);
  bool readKeyEvent(rdr::InStream& in);
  bool readClientCutText(rdr::InStream& in);
  bool readSetParams(rdr::InStream& in);

  void stopDesktop();
  // Runs write, which writes one whole message; a failure is logged and the message lost.
  template <typename Write> void sendLogged(Write write);

  Callback* callback;
  Handler handler = nullptr;
  rdr::ByteReader cutText;
  SDesktop* desktop;
  rfb::PixelBuffer* pb = nullptr;
  rfb::Rect pbRect;
  rfb::PixelFormat pbFormat;
  // The sequence number of the buffer's shared-memory segment; -1 for none.
  int64_t pbSeq = -1;
  bool started = false;
  bool requestOutstanding = false;
  rfb::Region blankRegion;
};

} // namespace svr
