#include "libs/svr/SClipboardX11.h"

#include "libs/svr/svrMessages.h"

namespace svr {

namespace {

// Before the parameters below, whose descriptions it translates.
const bool catalogueRegistered = (registerSvrMessages(), true);

} // namespace

plat::IntParameter pollClipboard("poll", plat::LocDesc("svr_param_sclipboardx11_polltime"), 0,
                                 false, nullptr, 0, 2147483647);
plat::BoolParameter sendPrimary("SendPrimary",
                                plat::LocDesc("svr_param_sclipboardx11_sendprimary"), true);

SClipboardX11::SClipboardX11(Callback* callback_)
    : callback(callback_), mgr(this, pollClipboard.getValue()) {}

SClipboardX11::~SClipboardX11() = default;

bool SClipboardX11::preferPrimary() {
  return sendPrimary.getValue();
}

void SClipboardX11::clipboardText(int length, const char* text, bool initial) {
  // The text already there at start-up is not a change, and none is sent while the clipboard is
  // not watched.
  if (!initial && mgr.isMonitoring())
    callback->clipboardChanged(length, text);
}

} // namespace svr
