// Types the viewers' key events on the X display: the key event interpreter chooses the keycodes,
// this keyboard reads the X keyboard mapping and lock state, binds keysyms that no key carries to
// spare keycodes, and injects presses and releases with XTest. Auto-repeat is off while injected
// keys are held and comes back 3000 ms after the last one is released.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include "base/plat/Timer.h"
#include "base/rfb/KeyEventInterpreter.h"
#include "uilibs/tx/XEventDispatch.h"

namespace svr {

class SKeyboardX11 : public plat::Timer::Callback,
                     public tx::TXEventHandler,
                     public rfb::KeyEventInterpreter::Callback {
public:
  // Needs tx::dpy open; reads the keyboard mapping and listens for its changes.
  SKeyboardX11();
  // Releases every held key and restores auto-repeat.
  ~SKeyboardX11() override;
  SKeyboardX11(const SKeyboardX11&) = delete;
  SKeyboardX11& operator=(const SKeyboardX11&) = delete;

  // The desktop starts serving: the lock state is read again (without XKEYBOARD).
  void start();
  // One viewer key event; dropped without XTest.
  void keyEvent(unsigned keysym, bool down);
  // The desktop stops serving: every held key is released and auto-repeat restored.
  void stop();

  bool timerExpired(plat::Timer* timer) override;
  bool handleEvent(XEvent* event) override;

  uint32_t keycodeToKeysym(int keycode, int level) override;
  void fakeKeyEvent(int keycode, bool down) override;
  bool numLockOn() override;
  bool capsLockOn() override;
  // Mode_switch has no keycode when ISO_Level3_Shift exists, so level 3 is reached one way only.
  int keysymToKeycode(uint32_t keysym, int* level) override;
  // Binds the keysym to the highest keycode without symbols; -1 when the mapping is full.
  int addKeysym(uint32_t keysym) override;

private:
  void setRepeatOff(bool off);
  void updateNumLockMask();
  // Marks the mapping to be read again, once per turn of the loop (at most once in mappingReadMs)
  // however many changes came.
  void mappingChanged();
  // Reads the mapping and what follows from it, when a change has marked it.
  void readMappingIfDue();
  // Reads the XKEYBOARD map again, over a connection of its own when it can.
  void readXkbMap();
  // Reads the mapping again after this keyboard bound keycode, so that lookups know the binding
  // before the server's notification arrives.
  void refreshMapping(int keycode);
  void queryPointerState();

  rfb::KeyEventInterpreter interpreter{this};
  // The modifier bit of the Num_Lock keycode; 0 when it has none.
  unsigned numLockMask = 0;
  // The last known X modifier state (LockMask for Caps Lock, numLockMask for Num Lock).
  unsigned modifierState = 0;
  plat::Timer repeatTimer{this};
  // Fires once per turn of the loop while a mapping change waits to be read.
  plat::Timer mappingTimer{this};
  // The mapping's round trips wait for a full queue to drain, a second at most.
  tx::RoundTripGate mappingGate;
  bool mappingDue = false;
  // When readXkbMap last ran (getMonoTime); never at first.
  int64_t lastMappingRead = INT64_MIN / 2;
  // This object switched the server's auto-repeat off.
  bool repeatOff = false;
  bool level3Present = false;
  bool useXkb = false;
  XkbDescPtr xkb = nullptr;
  int xkbEventBase = -1;
  int xkbGroup = 0;
};

// The keysym of a key at a group and shift level by the client-side XKEYBOARD map, with the
// key's rule for groups beyond its own; 0 (NoSymbol) when there is none.
uint32_t xkbKeycodeToKeysym(XkbDescPtr xkb, int keycode, int group, int level);

} // namespace svr
