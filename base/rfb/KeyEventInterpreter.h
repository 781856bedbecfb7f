// Turns RFB key events (a keysym and a down flag) into presses and releases of keycodes on a
// local keyboard, emulating Shift, the level-3 modifier and Num Lock as the keysym needs, so
// that the keysym comes out whatever modifiers the user holds.
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "base/plat/KeyStateModifier.h"
#include "base/rfb/DeadKeyUtil.h"

namespace rfb {

class KsmCallback_VSBug : public plat::KeyStateModifier::Callback {};

// Levels are columns of the core keyboard mapping: bit 0 Shift, bit 1 the level-3 (group 2)
// modifier.
class KeyEventInterpreter : public KsmCallback_VSBug {
public:
  // The keyboard. minKeycode and maxKeycode must be set before the interpreter looks anything up.
  class Callback {
  public:
    virtual ~Callback() = default;
    // The keysym the keycode gives at the level; 0 when none.
    virtual uint32_t keycodeToKeysym(int keycode, int level) = 0;
    virtual void fakeKeyEvent(int keycode, bool down) = 0;
    virtual bool numLockOn() { return false; }
    virtual bool capsLockOn() { return false; }
    // A keycode that gives the keysym, or -1. With level, the keycodes at *level are tried
    // first, then levels 0 to 3, and *level says where the keysym was found.
    virtual int keysymToKeycode(uint32_t keysym, int* level);
    // Binds the keysym to a spare keycode and returns it, or -1.
    virtual int addKeysym(uint32_t) { return -1; }

    int minKeycode = 0;
    int maxKeycode = 0;
  };

  // cb is not owned and outlives the interpreter. Looks up no keycode: the owner fills the
  // keycode range, then calls updateLockKeycodes.
  explicit KeyEventInterpreter(Callback* cb);
  // Releases nothing: the owner calls releasePressedKeys first.
  ~KeyEventInterpreter() override = default;
  KeyEventInterpreter(const KeyEventInterpreter&) = delete;
  KeyEventInterpreter& operator=(const KeyEventInterpreter&) = delete;

  // Looks up the Num_Lock and Caps_Lock keycodes again (after a keyboard-mapping change).
  void updateLockKeycodes();
  // True when handled (every release is); false when a press could not be typed by any means.
  bool processKeyEvent(uint32_t keysym, bool down);
  // Releases every key held for the viewer, lowest keysym first.
  void releasePressedKeys();
  bool isKeycodePressed(int keycode) const { return pressedKeycodes.count(keycode) != 0; }
  size_t pressedKeyCount() const { return pressedKeys.size(); }

  // A temporary modifier change of the emulation.
  void keyEvent(unsigned key, bool down) override;

  int numLockKeycode = -1;
  int capsLockKeycode = -1;

private:
  // The one place where keys reach the keyboard; keysym 0 keeps the key out of pressedKeys.
  void fakeKey(int keycode, uint32_t keysym, bool down);
  void setModifier(uint32_t left, uint32_t right, bool down, plat::KeyStateModifier& ksm);
  void toggleNumLock();
  // Presses the keysym's keycode with modifier emulation, recorded under recordAs.
  bool pressKeysym(uint32_t keysym, uint32_t recordAs);
  bool typeKeysym(uint32_t keysym, bool down);
  bool isShiftPressed() const;
  bool isKeysymPressed(uint32_t keysym) const { return pressedKeys.count(keysym) != 0; }
  bool isLevel3Pressed() const;
  bool isKeysymOrTwinPressed(uint32_t keysym) const;

  Callback* cb;
  // Keysym -> keycode of every key pressed for the viewer and not yet released.
  std::map<uint32_t, int> pressedKeys;
  // Every keycode held down through this interpreter, modifiers of the emulation included.
  std::set<int> pressedKeycodes;
  DeadKeyUtil deadKeys;
  // An untypable Multi_key press waits for the next key.
  bool composing = false;
};

} // namespace rfb
