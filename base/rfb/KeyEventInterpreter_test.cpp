#include "base/rfb/KeyEventInterpreter.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testsupport/ParamOverride.h"

namespace rfb {
namespace {

// Keycodes 10.. are K1..; each row lists the keysyms of levels 0..3.
const std::vector<std::vector<uint32_t>> layout = {
    {0x61, 0x41},                 // K1 a A
    {0xffe1},                     // K2 Shift_L
    {0xff7f},                     // K3 Num_Lock
    {0xff9c, 0xffb1},             // K4 KP_End KP_1
    {0xfe03},                     // K5 ISO_Level3_Shift
    {0x71, 0x51, 0x40, 0x7d9},    // K6 q Q at Omega
    {0xffe3},                     // K7 Control_L
    {0xff09, 0xfe20},             // K8 Tab ISO_Left_Tab
    {0xfe52},                     // K9 dead_circumflex
    {0xffc2},                     // K10 F5
    {0xffe5},                     // K11 Caps_Lock
};

class FakeKeyboard : public KeyEventInterpreter::Callback {
public:
  FakeKeyboard() {
    minKeycode = 10;
    maxKeycode = 10 + static_cast<int>(layout.size()) - 1;
  }

  uint32_t keycodeToKeysym(int keycode, int level) override {
    if (keycode < minKeycode || keycode > maxKeycode)
      return 0;
    const std::vector<uint32_t>& syms = layout[keycode - minKeycode];
    return level < static_cast<int>(syms.size()) ? syms[level] : 0;
  }
  void fakeKeyEvent(int keycode, bool down) override {
    if (!trace.empty())
      trace += " ";
    trace += "K" + std::to_string(keycode - minKeycode + 1) + (down ? "+" : "-");
  }
  bool numLockOn() override { return numLock; }
  bool capsLockOn() override { return capsLock; }
  int addKeysym(uint32_t keysym) override {
    if (spare < 0)
      return -1;
    // Each binding takes the next lower keycode; the lookup never learns of it, as a keyboard
    // whose map is refreshed late.
    added.push_back(keysym);
    return spare--;
  }

  std::string trace;
  bool numLock = false;
  bool capsLock = false;
  int spare = -1;
  std::vector<uint32_t> added;
};

struct Event {
  uint32_t keysym;
  bool down;
};

constexpr uint32_t a = 0x61, A = 0x41, shiftL = 0xffe1, shiftR = 0xffe2, controlL = 0xffe3,
                   kp1 = 0xffb1, at = 0x40, tab = 0xff09, f5 = 0xffc2, capsLock = 0xffe5,
                   multiKey = 0xff20, acircumflex = 0xe2, asciicircum = 0x5e;

struct Case {
  const char* name;
  std::vector<Event> held;    // sent first; their keys are not part of the trace
  std::vector<Event> events;  // each release is handled (returns true), each press as typed says
  const char* trace;
  bool numLock = false;
  bool capsLock = false;
  bool alterShift = true;
  bool typed = true;
};

TEST(KeyEventInterpreter, KeycodeTraces) {
  const Case cases[] = {
      {"A alone", {}, {{A, true}, {A, false}}, "K2+ K1+ K2- K1-"},
      {"a with Shift held", {{shiftL, true}}, {{a, true}}, "K2- K1+ K2+"},
      {"A with Shift held", {{shiftL, true}}, {{A, true}, {A, false}}, "K1+ K1-"},
      {"A with Ctrl, no Shift change", {{controlL, true}}, {{A, true}}, "K1+", false, false,
       false},
      {"A with Ctrl, Shift changed", {{controlL, true}}, {{A, true}}, "K2+ K1+ K2-"},
      {"Shift+Tab keeps Shift", {{shiftL, true}}, {{tab, true}}, "K8+"},
      {"Shift+F5 keeps Shift", {{shiftL, true}}, {{f5, true}}, "K10+"},
      {"KP_1 with Num Lock off", {}, {{kp1, true}}, "K3+ K3- K4+"},
      {"KP_1 with Num Lock off, Shift held", {{shiftL, true}}, {{kp1, true}},
       "K2- K3+ K3- K2+ K4+"},
      {"KP_1 with Num Lock on", {}, {{kp1, true}}, "K4+", true},
      {"level 2 through ISO_Level3_Shift", {}, {{at, true}, {at, false}}, "K5+ K6+ K5- K6-"},
      {"auto-repeat of a held key", {{a, true}}, {{a, true}, {a, false}}, "K1+ K1-"},
      {"second press of a held modifier", {{shiftL, true}}, {{shiftL, true}}, ""},
      {"Caps_Lock is never passed on", {}, {{capsLock, true}, {capsLock, false}}, ""},
      {"Caps Lock switched off first", {}, {{a, true}}, "K11+ K11- K1+", false, true},
      {"Shift_R through Shift_L", {}, {{shiftR, true}, {shiftR, false}}, "K2+ K2-"},
      {"composed letter through its dead key", {}, {{acircumflex, true}, {acircumflex, false}},
       "K9+ K9- K1+ K1-"},
      {"Multi_key, then a spacing accent", {},
       {{multiKey, true}, {multiKey, false}, {shiftL, true}, {shiftL, false}, {asciicircum, true},
        {asciicircum, false}},
       "K2+ K2- K9+ K9-"},
      {"release of a key never pressed", {}, {{a, false}, {0x12345, false}}, ""},
      // 0 is NoSymbol, which every keycode without symbols gives; an X keysym has 29 bits.
      {"keysym 0 and keysyms over 29 bits press nothing", {},
       {{0, true}, {0, false}, {0x20000000, true}, {0x20000000, false}, {0xffffffff, true}},
       "", false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ParamOverride alter("AlterShiftWithMods", c.alterShift ? "1" : "0");
    FakeKeyboard keyboard;
    keyboard.numLock = c.numLock;
    KeyEventInterpreter interpreter(&keyboard);
    interpreter.updateLockKeycodes();
    EXPECT_EQ(interpreter.numLockKeycode, 12);
    EXPECT_EQ(interpreter.capsLockKeycode, 20);
    for (const Event& e : c.held)
      interpreter.processKeyEvent(e.keysym, e.down);
    keyboard.trace.clear();
    keyboard.capsLock = c.capsLock;
    for (const Event& e : c.events)
      EXPECT_EQ(interpreter.processKeyEvent(e.keysym, e.down), !e.down || c.typed)
          << std::hex << e.keysym;
    EXPECT_EQ(keyboard.trace, c.trace);
  }
}

TEST(KeyEventInterpreter, ReleasesHeldKeysLowestKeysymFirst) {
  FakeKeyboard keyboard;
  KeyEventInterpreter interpreter(&keyboard);
  interpreter.updateLockKeycodes();
  interpreter.processKeyEvent(shiftL, true);
  interpreter.processKeyEvent(A, true);
  EXPECT_EQ(interpreter.pressedKeyCount(), 2u);
  EXPECT_TRUE(interpreter.isKeycodePressed(10));
  EXPECT_TRUE(interpreter.isKeycodePressed(11));
  keyboard.trace.clear();
  interpreter.releasePressedKeys();
  EXPECT_EQ(keyboard.trace, "K1- K2-");
  EXPECT_EQ(interpreter.pressedKeyCount(), 0u);
  EXPECT_FALSE(interpreter.isKeycodePressed(10));
  EXPECT_FALSE(interpreter.isKeycodePressed(11));
}

TEST(KeyEventInterpreter, UnmappableKeysyms) {
  FakeKeyboard keyboard;
  KeyEventInterpreter interpreter(&keyboard);
  interpreter.updateLockKeycodes();
  EXPECT_FALSE(interpreter.processKeyEvent(0x1002200, true));
  EXPECT_EQ(keyboard.trace, "");
  EXPECT_EQ(interpreter.pressedKeyCount(), 0u);

  // Multi_key with no keycode waits for the next key, which ends the wait even when it cannot be
  // typed: a spacing accent after it is then typed as itself (and there is no key for it).
  EXPECT_TRUE(interpreter.processKeyEvent(multiKey, true));
  EXPECT_FALSE(interpreter.processKeyEvent(0x78, true));
  EXPECT_TRUE(interpreter.processKeyEvent(0x78, false));
  EXPECT_FALSE(interpreter.processKeyEvent(asciicircum, true));
  EXPECT_EQ(keyboard.trace, "");

  // A spare keycode takes the keysym without modifier emulation, and its release reaches it.
  keyboard.spare = 30;
  keyboard.trace.clear();
  interpreter.processKeyEvent(shiftL, true);
  EXPECT_TRUE(interpreter.processKeyEvent(0x1002200, true));
  EXPECT_TRUE(interpreter.processKeyEvent(0x1002200, false));
  EXPECT_EQ(keyboard.trace, "K2+ K21+ K21-");
  EXPECT_EQ(keyboard.added, std::vector<uint32_t>{0x1002200});

  // Pressed again before the keyboard's lookup knows the binding: the held keycode is pressed
  // again, no second one is bound, and the release leaves nothing held.
  keyboard.trace.clear();
  interpreter.processKeyEvent(0x1002201, true);
  interpreter.processKeyEvent(0x1002201, true);
  interpreter.processKeyEvent(0x1002201, false);
  EXPECT_EQ(keyboard.trace, "K20+ K20+ K20-");
  EXPECT_EQ(keyboard.added, (std::vector<uint32_t>{0x1002200, 0x1002201}));
  EXPECT_EQ(interpreter.pressedKeyCount(), 1u);  // Shift_L
  EXPECT_FALSE(interpreter.isKeycodePressed(29));
  EXPECT_FALSE(interpreter.isKeycodePressed(28));
}

} // namespace
} // namespace rfb
