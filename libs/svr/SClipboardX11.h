// The clipboard bridge: passes each new text of the desktop's clipboard while it is watched, but
// not the text found at start-up, to its owner, and tells the clipboard manager which selection
// to follow.
#pragma once

#include "base/plat/ConfigParameter.h"
#include "uilibs/tx/TXClipboardMgr.h"

namespace svr {

extern plat::IntParameter pollClipboard;
extern plat::BoolParameter sendPrimary;

class SClipboardX11 : public tx::TXClipboardWindow::Callback {
public:
  class Callback {
  public:
    // The clipboard changed to this text (UTF-8).
    virtual void clipboardChanged(int length, const char* text) = 0;
    virtual ~Callback() = default;
  };

  // The manager polls every `poll` ms as the setting is now.
  explicit SClipboardX11(Callback* callback);
  ~SClipboardX11() override;

  // SendPrimary, read at each call.
  bool preferPrimary() override;
  void clipboardText(int length, const char* text, bool initial) override;

  Callback* callback;
  tx::TXClipboardMgr mgr;
};

} // namespace svr
