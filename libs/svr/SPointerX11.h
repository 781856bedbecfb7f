// Moves the X pointer and presses its buttons for the viewers' pointer events (XTest), and polls
// the pointer position so that the server core learns where the cursor is and when somebody at
// the machine moved it.
#pragma once

#include "base/plat/Timer.h"
#include "base/rfb/Rect.h"

namespace svr {

// Told what the position poll finds.
class SPointerX11Callback {
public:
  virtual ~SPointerX11Callback() = default;
  // The pointer rests somewhere new since the last report (injected or local movement).
  virtual void cursorPosChanged(const rfb::Point& position) = 0;
  // The pointer moved without the agent moving it.
  virtual void localInput() = 0;
};

class SPointerX11 : public plat::Timer::Callback {
public:
  SPointerX11() = default;
  SPointerX11(const SPointerX11&) = delete;
  SPointerX11& operator=(const SPointerX11&) = delete;

  // With a callback and PollCursorTime not 0, polls the position every PollCursorTime ms and
  // reports to callback; with null (or PollCursorTime 0) polling stops.
  void start(SPointerX11Callback* callback);
  // position is a screen position (already inside the screen), or a movement when relative;
  // buttonMask has bit 0 for button 1. Dropped without XTest.
  void pointerEvent(const rfb::Point& position, int buttonMask, bool relative);
  // Releases every button that injected events left pressed.
  void releaseButtons();

  bool timerExpired(plat::Timer* timer) override;

private:
  void pollPosition();
  // Presses and releases the buttons whose bits differ between the last mask and newMask.
  void injectButtons(int newMask);

  // Null while stopped or when polling is off.
  SPointerX11Callback* callback = nullptr;
  // The position last known, injected or polled.
  rfb::Point lastPos{0, 0};
  plat::Timer pollTimer{this};
  // The mask last injected.
  int buttonMask = 0;
  // lastPos changed since it was last reported.
  bool posChanged = false;
};

} // namespace svr
