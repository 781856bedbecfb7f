#include "libs/svr/SClipboardX11.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>

#include <vector>

#include "libs/svr/svrMessages.h"
#include "uilibs/tx/TXUtil.h"
#include "uilibs/tx/XDisplay.h"
#include "uilibs/tx/XEventDispatch.h"

namespace svr {

namespace {

// Before the parameters below, whose descriptions it translates.
const bool catalogueRegistered = (registerSvrMessages(), true);

Atom fixesSelection(const XEvent& event) {
  return reinterpret_cast<const XFixesSelectionNotifyEvent&>(event).selection;
}

// The events of the clipboard window that a flood must not take away: a lost SelectionClear
// would leave the window believing it still owns the selection, a lost change notice would miss a
// copy, a lost answer would cost a retry. Kept (the latest of each) while Xlib's queue is full.
std::vector<tx::EventKind> clipboardKinds(Window window) {
  std::vector<tx::EventKind> kinds;
  int fixesEventBase = 0, fixesErrorBase = 0;
  bool fixes = XFixesQueryExtension(tx::dpy, &fixesEventBase, &fixesErrorBase);
  for (Atom selection : {Atom(XA_PRIMARY), tx::atom_CLIPBOARD()}) {
    kinds.push_back({SelectionClear, window, selection});
    kinds.push_back({SelectionNotify, window, selection});
    if (fixes)
      kinds.push_back({fixesEventBase + XFixesSelectionNotify, window, selection, fixesSelection});
  }
  return kinds;
}

void weighClipboardKinds(Window window, bool add) {
  for (const tx::EventKind& kind : clipboardKinds(window))
    tx::weighEvents(kind, add);
}

} // namespace

plat::IntParameter pollClipboard("poll", plat::LocDesc("svr_param_sclipboardx11_polltime"), 0,
                                 false, nullptr, 0, 2147483647);
plat::BoolParameter sendPrimary("SendPrimary",
                                plat::LocDesc("svr_param_sclipboardx11_sendprimary"), true);

SClipboardX11::SClipboardX11(Callback* callback_)
    : callback(callback_), mgr(this, pollClipboard.getValue()) {
  weighClipboardKinds(mgr.window.win(), true);
}

SClipboardX11::~SClipboardX11() {
  weighClipboardKinds(mgr.window.win(), false);
}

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
