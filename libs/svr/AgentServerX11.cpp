/*
 * Ties the desktop's state, the clipboard and the desktop owner to one channel. Starting or
 * stopping the desktop and changing EnableClipboard both lead to watchClipboard, which alone
 * switches the watching. Clipboard changes and owner reports then go out through server, and
 * losing the channel ends the application loop.
 */
#include "libs/svr/AgentServerX11.h"

#include <cstring>

#include "base/os/AppLoop.h"
#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
#include "base/rdr/OutStreamV4.h"
#include "uilibs/tx/XDisplay.h"

namespace svr {

namespace {

plat::LogSrc vlog("AgentServerX11");

} // namespace

AgentServerX11::AgentServerX11(SDesktop* desktop_, bool runningAsRoot, io::IoHolder connection)
    : desktop(desktop_), clipboard(tx::dpy ? std::make_unique<SClipboardX11>(this) : nullptr),
      server(this, desktop_) {
  if (tx::dpy && runningAsRoot)
    ownerMonitor = std::make_unique<tx::DesktopUidMonitor>(this);
  if (clipboard)
    enableClipboard.addCallback(this);
  // Comes last, so the clipboard, the owner monitor and the parameter callback are in place before
  // the connection is taken over.
  server.accept(connection.release());
}

AgentServerX11::~AgentServerX11() {
  enableClipboard.removeCallback(this);
}

void AgentServerX11::desktopStarted(bool started) {
  watchClipboard(started);
}

void AgentServerX11::parameterChanged(plat::ConfigParameter*, int) {
  watchClipboard(server.isStarted());
}

void AgentServerX11::watchClipboard(bool started) {
  bool on = started && enableClipboard.getValue();
  // Stopping here when nothing changes also avoids a second fetchInitial, which would take newly
  // copied text as already found.
  if (!clipboard || clipboard->mgr.isMonitoring() == on)
    return;
  clipboard->mgr.setMonitoring(on);
  // What was copied while the clipboard was not watched is the text found now, not a change.
  if (on)
    clipboard->mgr.window.fetchInitial();
}

void AgentServerX11::desktopUidChanged(int uid) {
  // A path cut to the 255 bytes a Str8 holds would name another file: none is sent instead.
  const char* xauth = ownerMonitor ? ownerMonitor->xauthFile.get() : nullptr;
  if (xauth && strlen(xauth) > 255) {
    vlog.info("X authority file path longer than 255 bytes not sent");
    xauth = nullptr;
  }
  try {
    rdr::OutStreamV4& out = server.channel.writeMsg("desktopUidChanged");
    // Going through 32 bits first stops sign extension: a uid of -1 is sent as 4294967295, not as
    // 64 one bits.
    out.writeU64(static_cast<uint32_t>(uid));
    out.writeShortString(xauth ? xauth : "");
    out.endMsg(true);
  } catch (const plat::Exception& e) {
    vlog.info("%s", e.message);
  }
}

void AgentServerX11::serverDisconnected() {
  vlog.info("Quitting on server disconnect");
  os::AppLoop::quit(0);
}

void AgentServerX11::clipboardChanged(int length, const char* text) {
  server.serverCutText(length, text);
}

} // namespace svr
