/*
 * Injects the viewers' pointer motion and button changes through XTest and polls where the X
 * pointer is. Both sides share lastPos: pointerEvent() stores the position it caused, so the next
 * poll finds a difference only for movement from elsewhere. posChanged gathers both kinds until
 * timerExpired() reports them to the callback.
 */
#include "libs/svr/SPointerX11.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "base/plat/ConfigParameter.h"
#include "libs/svr/XTestFlags.h"
#include "libs/svr/svrMessages.h"
#include "uilibs/tx/TXUtil.h"
#include "uilibs/tx/XDisplay.h"

namespace svr {

namespace {

// Initialised before pollCursorTime below, because statics of one file are constructed in order
// and that parameter names a message.
const bool svrMessagesRegistered = (registerSvrMessages(), true);

plat::IntParameter pollCursorTime("PollCursorTime", plat::LocDesc("svr_param_pollcursortime"), 100,
                                  false, nullptr, 0, 2147483647);
plat::BoolParameter usePointerMapping(
    "UsePointerMapping", "Take the X11 pointer mapping into account when injecting button presses",
    true, true);

// The button mask carries 32 buttons; a button mapped beyond them is never pressed from it.
constexpr int maskButtons = 32;

} // namespace

void SPointerX11::start(SPointerX11Callback* callback_) {
  int interval = pollCursorTime.getValue();
  if (callback_ && interval != 0) {
    callback = callback_;
    pollTimer.start(interval);
    // Starting from the present position keeps the first poll from taking older movement for local
    // input.
    lastPos = tx::getPointerPos();
  } else {
    callback = nullptr;
    pollTimer.stop();
  }
}

void SPointerX11::pointerEvent(const rfb::Point& position, int mask, bool relative) {
  if (!xtestPresent())
    return;
  rfb::Point newPos;
  if (!relative) {
    if (position != lastPos)
      XTestFakeMotionEvent(tx::dpy, DefaultScreen(tx::dpy), position.x, position.y, CurrentTime);
    injectButtons(mask);
    newPos = position;
  } else {
    if (position.x != 0 || position.y != 0)
      XTestFakeRelativeMotionEvent(tx::dpy, position.x, position.y, CurrentTime);
    injectButtons(mask);
    // Only the X server knows where a relative movement ended, for instance at a screen edge.
    newPos = tx::getPointerPos();
  }
  if (newPos != lastPos) {
    lastPos = newPos;
    posChanged = true;
  }
}

void SPointerX11::releaseButtons() {
  // Without XTest the mask has stayed 0, so this injects nothing.
  injectButtons(0);
  XFlush(tx::dpy);
}

void SPointerX11::injectButtons(int newMask) {
  if (newMask == buttonMask)
    return;
  bool mapped = usePointerMapping.getValue();
  unsigned changed = static_cast<unsigned>(newMask ^ buttonMask);
  for (int i = 1; i <= tx::numButtons; ++i) {
    // With the map 3,2,1 and mask 1, i = 3 gives b = 1: physical button 3 is pressed and
    // applications see button 1.
    int b = mapped ? tx::buttonMap[i - 1] : i;
    if (b == 0 || b > maskButtons)
      continue;
    unsigned bit = 1u << (b - 1);
    if (changed & bit)
      XTestFakeButtonEvent(tx::dpy, static_cast<unsigned>(i),
                           (static_cast<unsigned>(newMask) & bit) ? True : False, CurrentTime);
  }
  buttonMask = newMask;
}

bool SPointerX11::timerExpired(plat::Timer*) {
  pollPosition();
  if (posChanged && callback) {
    posChanged = false;
    callback->cursorPosChanged(lastPos);
  }
  return true;
}

void SPointerX11::pollPosition() {
  rfb::Point p = tx::getPointerPos();
  if (p == lastPos)
    return;
  lastPos = p;
  posChanged = true;
  // A movement that the agent did not inject is input at the machine itself.
  if (callback)
    callback->localInput();
}

} // namespace svr
