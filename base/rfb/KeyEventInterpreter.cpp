// Key event interpreter: keysym to keycode with modifier emulation, twins, dead keys and spare
// keycodes.

#include "base/rfb/KeyEventInterpreter.h"

#include "base/plat/ConfigParameter.h"
#include "base/plat/LogSrc.h"
#include "base/rfb/keysyms.h"
#include "base/rfb/rfbMessages.h"

namespace rfb {

// The comma expression runs registerRfbMessages during static initialisation; the bool only
// carries that call.
static const bool rfbMessagesRegistered = (registerRfbMessages(), true);

static plat::LogSrc vlog("KeyEventInterpreter");

static plat::BoolParameter alterShiftWithMods("AlterShiftWithMods",
                                              plat::LocDesc("rfb_param_alter_shift_with_mods"),
                                              true);

namespace {

constexpr uint32_t XK_Shift_L = 0xffe1;
constexpr uint32_t XK_Shift_R = 0xffe2;
constexpr uint32_t XK_Control_L = 0xffe3;
constexpr uint32_t XK_Caps_Lock = 0xffe5;
constexpr uint32_t XK_Alt_L = 0xffe9;
constexpr uint32_t XK_Super_L = 0xffeb;
constexpr uint32_t XK_ISO_Level3_Shift = 0xfe03;
constexpr uint32_t XK_Mode_switch = 0xff7e;
constexpr uint32_t XK_Num_Lock = 0xff7f;
constexpr uint32_t XK_Multi_key = 0xff20;
constexpr uint32_t XK_Tab = 0xff09;
constexpr uint32_t XK_F1 = 0xffbe;
constexpr uint32_t XK_F12 = 0xffc9;
// An X keysym has 29 bits; 0 is NoSymbol, which the keycode lookup would take for "a keycode
// without symbols".
constexpr uint32_t maxKeysym = 0x1fffffff;

} // namespace

// Without level, levels are searched from 0 up, so a lower level wins over a lower keycode. With
// level, the starting level comes first, because a match there needs no modifier change. For
// example, a keysym found only in column 1, asked for with *level 0, comes back with *level 1. On
// -1, *level is left as it was.
int KeyEventInterpreter::Callback::keysymToKeycode(uint32_t keysym, int* level) {
  if (level) {
    for (int keycode = minKeycode; keycode <= maxKeycode; ++keycode)
      if (keycodeToKeysym(keycode, *level) == keysym)
        return keycode;
  }
  for (int lvl = 0; lvl < 4; ++lvl) {
    if (level && lvl == *level)
      continue;
    for (int keycode = minKeycode; keycode <= maxKeycode; ++keycode) {
      if (keycodeToKeysym(keycode, lvl) == keysym) {
        if (level)
          *level = lvl;
        return keycode;
      }
    }
  }
  return -1;
}

KeyEventInterpreter::KeyEventInterpreter(Callback* cb_) : cb(cb_) {}

// A keyboard without one of these keys leaves -1 here, which fakeKey ignores, so switching that
// lock then does nothing.
void KeyEventInterpreter::updateLockKeycodes() {
  numLockKeycode = cb->keysymToKeycode(XK_Num_Lock, nullptr);
  capsLockKeycode = cb->keysymToKeycode(XK_Caps_Lock, nullptr);
}

void KeyEventInterpreter::keyEvent(unsigned key, bool down) {
  fakeKey(static_cast<int>(key), 0, down);
}

void KeyEventInterpreter::fakeKey(int keycode, uint32_t keysym, bool down) {
  if (keycode < 0)
    return;
  vlog.verbose("keysym 0x%04x keycode %3d down %d", keysym, keycode, down ? 1 : 0);
  cb->fakeKeyEvent(keycode, down);
  // Modifier emulation and lock toggles pass keysym 0 and so appear only in pressedKeycodes.
  // pressedKeys therefore reflects what the viewer holds, which the modifier tests rely on.
  if (down) {
    if (keysym)
      pressedKeys[keysym] = keycode;
    pressedKeycodes.insert(keycode);
  } else {
    if (keysym)
      pressedKeys.erase(keysym);
    pressedKeycodes.erase(keycode);
  }
}

// Brings a left/right modifier pair to the wanted state through ksm, which undoes its changes when
// it goes out of scope. Pressing does nothing if either side is held; releasing lifts both sides
// if both are held.
void KeyEventInterpreter::setModifier(uint32_t left, uint32_t right, bool down,
                                      plat::KeyStateModifier& ksm) {
  auto heldLeft = pressedKeys.find(left);
  auto heldRight = pressedKeys.find(right);
  if (down) {
    if (heldLeft != pressedKeys.end() || heldRight != pressedKeys.end())
      return;
    int keycode = cb->keysymToKeycode(left, nullptr);
    if (keycode == -1)
      keycode = cb->keysymToKeycode(right, nullptr);
    if (keycode != -1)
      ksm.change(keycode, true);
    return;
  }
  // Both are looked up before either change: a change through ksm touches only keycodes.
  if (heldLeft != pressedKeys.end())
    ksm.change(heldLeft->second, false);
  if (heldRight != pressedKeys.end())
    ksm.change(heldRight->second, false);
}

// Shift is lifted around the toggle. The local ksm puts it back on return, before the keypad key
// is pressed: with Shift held the order is Shift up, Num Lock down and up, Shift down, then the
// key.
void KeyEventInterpreter::toggleNumLock() {
  plat::KeyStateModifier ksm(this);
  setModifier(XK_Shift_L, XK_Shift_R, false, ksm);
  fakeKey(numLockKeycode, 0, true);
  fakeKey(numLockKeycode, 0, false);
}

bool KeyEventInterpreter::isShiftPressed() const {
  return isKeysymPressed(XK_Shift_L) || isKeysymPressed(XK_Shift_R);
}

bool KeyEventInterpreter::isLevel3Pressed() const {
  return isKeysymPressed(XK_ISO_Level3_Shift) || isKeysymPressed(XK_Mode_switch);
}

bool KeyEventInterpreter::isKeysymOrTwinPressed(uint32_t keysym) const {
  if (isKeysymPressed(keysym))
    return true;
  uint32_t twin = twinKeysym(keysym);
  return twin != 0 && isKeysymPressed(twin);
}

// Returns false only when no keycode gives the keysym, so the caller can try another way. recordAs
// differs from keysym when a twin is pressed in its place.
bool KeyEventInterpreter::pressKeysym(uint32_t keysym, uint32_t recordAs) {
  if (keysym == XK_Caps_Lock)
    return true;
  // The level arithmetic below knows only Shift and level 3, so an active Caps Lock is switched
  // off first; it is not switched on again here.
  if (cb->capsLockOn()) {
    fakeKey(capsLockKeycode, 0, true);
    fakeKey(capsLockKeycode, 0, false);
  }

  bool keypad = isKeypadKeysym(keysym);
  bool numLock = false;
  int level;
  // For keypad keysyms, Num Lock alone picks the starting column; held Shift is not counted.
  if (keypad) {
    numLock = cb->numLockOn();
    level = numLock ? 1 : 0;
  } else {
    level = (isShiftPressed() ? 1 : 0) | (isLevel3Pressed() ? 2 : 0);
  }
  // The lookup overwrites level, so the starting value is kept for the cases below that must leave
  // the modifiers alone.
  const int current = level;

  int keycode = cb->keysymToKeycode(keysym, &level);
  if (keycode == -1)
    return false;
  // Function keys keep the viewer's modifiers (Shift+F5 is a key of its own).
  if (keysym >= XK_F1 && keysym <= XK_F12)
    level = current;
  // With the parameter off, a held Control, Alt or Super freezes the modifiers: Ctrl with keysym A
  // presses the A key without adding Shift.
  if (!alterShiftWithMods.getValue() &&
      (isKeysymOrTwinPressed(XK_Control_L) || isKeysymOrTwinPressed(XK_Alt_L) ||
       isKeysymOrTwinPressed(XK_Super_L)))
    level = current;
  // Shift+Tab is what the viewer typed: Shift stays down.
  if (keysym == XK_Tab && isShiftPressed())
    level |= 1;

  // Lives until the function returns, so modifiers are restored right after the key goes down.
  // Keysym A with nothing held gives Shift down, key down, Shift up; the later release touches the
  // key alone.
  plat::KeyStateModifier ksm(this);
  if (keypad) {
    // Num Lock stays toggled afterwards, unlike the modifiers changed through ksm.
    if ((level & 1) != (numLock ? 1 : 0))
      toggleNumLock();
  } else {
    setModifier(XK_Shift_L, XK_Shift_R, (level & 1) != 0, ksm);
    setModifier(XK_ISO_Level3_Shift, XK_Mode_switch, (level & 2) != 0, ksm);
  }
  fakeKey(keycode, recordAs, true);
  return true;
}

bool KeyEventInterpreter::typeKeysym(uint32_t keysym, bool down) {
  auto held = pressedKeys.find(keysym);
  if (held != pressedKeys.end()) {
    // The release goes to the keycode recorded at the press, so modifier or mapping changes in
    // between cannot leave the key down.
    if (!down) {
      fakeKey(held->second, keysym, false);
      return true;
    }
    if (isModifierKeysym(keysym))
      return true;
    // Auto-repeat from the viewer: the key is pressed again.
  } else if (!down) {
    return true;
  }
  if (pressKeysym(keysym, keysym))
    return true;
  // The twin is recorded under the keysym the viewer sent, so that its release is found: Shift_R
  // typed on the Shift_L key is released by Shift_R.
  uint32_t twin = twinKeysym(keysym);
  return twin != 0 && pressKeysym(twin, keysym);
}

// Tries the means in order: an accent after Multi_key, a direct key or its twin, a dead key plus
// base letter, a spare keycode, and last the Multi_key wait. Releases never get past direct
// typing.
bool KeyEventInterpreter::processKeyEvent(uint32_t keysym, bool down) {
  if (keysym == 0 || keysym > maxKeysym) {
    if (down)
      vlog.debug("Ignoring unmappable keysym 0x%x", keysym);
    return !down;
  }
  bool tryTyping = true;
  // Modifiers neither end the wait nor get changed by it, since the viewer may need Shift to reach
  // the accent.
  if (composing && !isModifierKeysym(keysym)) {
    if (!down)
      return typeKeysym(keysym, false);
    composing = false;
    // The dead key is pressed and released at once, so nothing is held under keysym and its own
    // release later does nothing.
    if (uint32_t dead = deadKeys.deadForSpacing(keysym)) {
      typeKeysym(dead, true);
      typeKeysym(dead, false);
      return true;
    }
    if (typeKeysym(keysym, true))
      return true;
    // Direct typing has just failed; the later steps are still tried, without repeating it.
    tryTyping = false;
  }
  if (tryTyping && (typeKeysym(keysym, down) || !down))
    return true;

  uint32_t dead, base;
  // Both halves must have a keycode before either is pressed; a dead key sent alone would alter
  // the next letter typed.
  if (deadKeys.decompose(keysym, dead, base) && cb->keysymToKeycode(dead, nullptr) != -1 &&
      cb->keysymToKeycode(base, nullptr) != -1) {
    typeKeysym(dead, true);
    typeKeysym(dead, false);
    typeKeysym(base, true);
    typeKeysym(base, false);
    return true;
  }
  // A keysym bound to a spare keycode and still held is pressed again there: another binding
  // would use up a spare keycode and leave the first one down.
  auto held = pressedKeys.find(keysym);
  int keycode = held != pressedKeys.end() ? held->second : cb->addKeysym(keysym);
  if (keycode >= 0) {
    // Pressed without modifier emulation, but recorded under keysym so the normal release path
    // reaches it.
    fakeKey(keycode, keysym, true);
    return true;
  }
  if (keysym == XK_Multi_key) {
    composing = true;
    return true;
  }
  return false;
}

// fakeKey erases the entry it releases, so the first element is fetched anew each round and the
// loop ends when the map is empty.
void KeyEventInterpreter::releasePressedKeys() {
  while (!pressedKeys.empty()) {
    auto lowest = pressedKeys.begin();
    vlog.verbose("releasePressedKeys: keycode %3d", lowest->second);
    fakeKey(lowest->second, lowest->first, false);
  }
}

} // namespace rfb
