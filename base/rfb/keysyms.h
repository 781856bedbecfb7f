// X11 keysyms: classification, right-hand and keypad twins, conversion to and from Unicode code
// points, keysyms from UTF-8 text, and short texts for keyboard shortcuts.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "base/plat/DString.h"

namespace rfb {

// Shortcut values: bits 0..24 a keysym, then the modifier bits.
constexpr int shortcutKeysymMask = 0x1ffffff;
constexpr int shortcutShift = 0x2000000;
constexpr int shortcutCtrl = 0x4000000;
constexpr int shortcutAlt = 0x8000000;

// Shift, Control, Meta, Alt, Super, Hyper, the locks, Mode_switch, Num_Lock and the ISO lock and
// level keys up to ISO_Last_Group_Lock.
bool isModifierKeysym(uint32_t keysym);
// KP_Space through KP_Equal.
bool isKeypadKeysym(uint32_t keysym);
// The XF86 lower-volume, mute and raise-volume keys.
bool isVolumeKeysym(uint32_t keysym);
// A static short name ("BkSp", "PgUp", "F1" ...) for editing and function keys, else null.
const char* keyShortName(uint32_t keysym);

bool isCtrlHeld(const std::set<uint32_t>& keys);
bool isShiftHeld(const std::set<uint32_t>& keys);
bool isAltHeld(const std::set<uint32_t>& keys);

// The keysym of a code point; 0 when it has none (most control characters, U+000D included).
uint32_t ucsToKeysym(uint32_t ucs);
// The code point a keysym types, after its Unicode form and its twin; 0 when none.
uint32_t keysymToUcs(uint32_t keysym);
// A Unicode keysym as its legacy keysym where there is one; other keysyms unchanged.
uint32_t legacyKeysym(uint32_t keysym);
// legacyKeysym, then the main-keyboard member of a right-hand or keypad twin.
uint32_t canonicalKeysym(uint32_t keysym);
// The other member of a twin pair (Shift_R <-> Shift_L, KP_5 <-> 5), else 0.
uint32_t twinKeysym(uint32_t keysym);

// Keysyms for UTF-8 text (end null: up to the NUL). Control characters are kept only with
// allowControl. A character without a keysym is dropped with skipUnmapped, and otherwise makes
// the whole result empty.
std::vector<uint32_t> utf8ToKeysyms(const char* begin, const char* end, bool allowControl,
                                    bool skipUnmapped);
// A single character's keysym, or F1..F19 from "F1".."F19"; else 0.
uint32_t keysymFromText(const char* text);
// "Ctrl+Shift+Alt+" as set, then the key's short name or upper-cased character, or
// "[Unknown key]".
plat::DString shortcutText(int shortcut);

} // namespace rfb
