// Include gtest before any X header: Xlib's None and Bool macros break it.
#include <gtest/gtest.h>

#include "libs/svr/SKeyboardX11.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/io/FdSelectManager.h"
#include "testsupport/EventLoop.h"
#include "testsupport/KeyWatcher.h"
#include "testsupport/ToolkitDisplay.h"
#include "uilibs/tx/XDisplay.h"
#include "uilibs/tx/XEventDispatch.h"

namespace svr {
namespace {

// The keyboard under test on the shared server, and a second client's focused window.
class KeyboardX11 : public ::testing::Test {
protected:
  void SetUp() override {
    server = &testsupport::toolkitDisplay();
    watcher = std::make_unique<testsupport::KeyWatcher>(server->displayName());
    client = watcher->display();
  }

  void TearDown() override {
    for (int keycode : bound)
      bindKeycode(keycode, NoSymbol);
    XKeyboardControl control;
    control.auto_repeat_mode = AutoRepeatModeOn;
    XChangeKeyboardControl(client, KBAutoRepeatMode, &control);
    XSync(client, False);
    watcher.reset();
  }

  // Sends what the keyboard queued and lets it see the events it waits for.
  void pump() {
    XSync(tx::dpy, False);
    tx::processXEvents();
  }

  std::string keys(size_t n) {
    pump();
    return watcher->keys(n);
  }

  // Keycodes whose every symbol is NoSymbol, highest first.
  std::vector<int> freeKeycodes() {
    int min, max, per;
    XDisplayKeycodes(client, &min, &max);
    KeySym* syms = XGetKeyboardMapping(client, min, max - min + 1, &per);
    std::vector<int> found;
    for (int keycode = max; keycode >= min; --keycode) {
      bool empty = true;
      for (int i = 0; i < per; ++i)
        empty = empty && syms[(keycode - min) * per + i] == NoSymbol;
      if (empty)
        found.push_back(keycode);
    }
    XFree(syms);
    return found;
  }

  void bindKeycode(int keycode, KeySym keysym) {
    XChangeKeyboardMapping(client, keycode, 1, &keysym, 1);
    XSync(client, False);
  }

  bool autoRepeatOn() {
    XKeyboardState state;
    XGetKeyboardControl(client, &state);
    return state.global_auto_repeat == AutoRepeatModeOn;
  }

  testsupport::Xvfb* server = nullptr;
  std::unique_ptr<testsupport::KeyWatcher> watcher;
  Display* client = nullptr;
  std::vector<int> bound;
  io::FdSelectManager manager{false};
};

struct Event {
  uint32_t keysym;
  bool down;
};

TEST_F(KeyboardX11, InjectedKeysArriveWithTheirKeysyms) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    const char* seen;
  } cases[] = {
      {"letter", {{XK_a, true}, {XK_a, false}}, "+a -a"},
      {"capital through Shift", {{XK_A, true}, {XK_A, false}}, "+Shift_L +A -Shift_L -a"},
      {"Shift held by the viewer, small letter",
       {{XK_Shift_L, true}, {XK_x, true}, {XK_x, false}, {XK_Shift_L, false}},
       "+Shift_L -Shift_L +x +Shift_L -X -Shift_L"},
      {"shifted symbol", {{XK_at, true}, {XK_at, false}}, "+Shift_L +at -Shift_L -2"},
      {"auto-repeat from the viewer: release, then press again",
       {{XK_Return, true}, {XK_Return, true}, {XK_Return, false}},
       "+Return -Return +Return -Return"},
      // Num Lock is flipped in the keyboard's own state, so the second KP_1 needs no toggle;
      // KP_End turns Num Lock off again.
      {"keypad keys follow Num Lock",
       {{XK_KP_1, true}, {XK_KP_1, false}, {XK_KP_1, true}, {XK_KP_1, false}, {XK_KP_End, true},
        {XK_KP_End, false}},
       "+Num_Lock -Num_Lock +KP_1 -KP_1 +KP_1 -KP_1 +Num_Lock -Num_Lock +KP_End -KP_End"},
  };
  SKeyboardX11 keyboard;
  keyboard.start();
  for (const Case& c : cases) {
    for (const Event& e : c.events)
      keyboard.keyEvent(e.keysym, e.down);
    std::string expected = c.seen;
    EXPECT_EQ(keys(std::count(expected.begin(), expected.end(), ' ') + 1), expected) << c.name;
  }
}

TEST_F(KeyboardX11, MissingKeysymsGoToTheHighestFreeKeycodes) {
  std::vector<int> free = freeKeycodes();
  ASSERT_GE(free.size(), 2u);
  SKeyboardX11 keyboard;
  keyboard.keyEvent(0x1002200, true);
  keyboard.keyEvent(0x1002200, false);
  EXPECT_EQ(keys(2), "+U2200 -U2200");
  keyboard.keyEvent(0x1002203, true);
  keyboard.keyEvent(0x1002203, false);
  EXPECT_EQ(keys(2), "+U2203 -U2203");
  bound = {free[0], free[1]};

  int min, max, per;
  XDisplayKeycodes(client, &min, &max);
  KeySym* syms = XGetKeyboardMapping(client, min, max - min + 1, &per);
  EXPECT_EQ(syms[(free[0] - min) * per], 0x1002200u);
  EXPECT_EQ(syms[(free[1] - min) * per], 0x1002203u);
  XFree(syms);
}

// All in one batch, before the server's notification of the binding has been read: the first
// repeat goes to the held keycode, the second press finds the binding.
TEST_F(KeyboardX11, AMissingKeysymTypedAgainInOneBatchTakesOneKeycode) {
  std::vector<int> free = freeKeycodes();
  ASSERT_GE(free.size(), 2u);
  bound = {free[0], free[1]};
  SKeyboardX11 keyboard;
  for (bool down : {true, true, false, true, false})
    keyboard.keyEvent(0x1002201, down);
  EXPECT_EQ(keys(6), "+U2201 -U2201 +U2201 -U2201 +U2201 -U2201");
  EXPECT_EQ(freeKeycodes().size(), free.size() - 1);
  EXPECT_EQ(watcher->heldKeycodes(), std::vector<int>{});
}

// Injected pointer buttons bring no keyboard state events; a modifier still does.
TEST_F(KeyboardX11, OnlyModifierAndGroupChangesBringStateEvents) {
  SKeyboardX11 keyboard;
  int opcode, xkbEventBase, errorBase, major = XkbMajorVersion, minor = XkbMinorVersion;
  ASSERT_TRUE(XkbQueryExtension(tx::dpy, &opcode, &xkbEventBase, &errorBase, &major, &minor));
  auto stateEvents = [&] {
    XSync(tx::dpy, False);
    int count = 0;
    while (XPending(tx::dpy) > 0) {
      XEvent event;
      XNextEvent(tx::dpy, &event);
      if (event.type == xkbEventBase &&
          reinterpret_cast<XkbEvent*>(&event)->any.xkb_type == XkbStateNotify)
        ++count;
      tx::handleXEvent(&event);
    }
    return count;
  };
  stateEvents();
  for (int i = 0; i < 4; ++i)
    XTestFakeButtonEvent(tx::dpy, 1, i % 2 == 0, CurrentTime);
  EXPECT_EQ(stateEvents(), 0);
  keyboard.keyEvent(XK_Shift_L, true);
  keyboard.keyEvent(XK_Shift_L, false);
  EXPECT_GE(stateEvents(), 2);
}

TEST_F(KeyboardX11, ComposedLetterIsTypedWithItsDeadKey) {
  std::vector<int> free = freeKeycodes();
  ASSERT_FALSE(free.empty());
  bindKeycode(free.back(), XK_dead_circumflex);
  bound = {free.back()};
  SKeyboardX11 keyboard;
  ASSERT_TRUE(testsupport::runLoopUntil(manager, [&] {
    pump();
    return keyboard.keysymToKeycode(XK_dead_circumflex, nullptr) == free.back();
  }));
  keyboard.keyEvent(XK_acircumflex, true);
  keyboard.keyEvent(XK_acircumflex, false);
  EXPECT_EQ(keys(4), "+dead_circumflex -dead_circumflex +a -a");
  EXPECT_EQ(freeKeycodes().size(), free.size() - 1) << "no spare keycode was taken";
}

TEST_F(KeyboardX11, HeldKeysAreReleasedOnStopAndDestruction) {
  {
    SKeyboardX11 keyboard;
    keyboard.keyEvent(XK_Shift_L, true);
    keyboard.keyEvent(XK_a, true);
    EXPECT_EQ(keys(4), "+Shift_L -Shift_L +a +Shift_L");
    keyboard.stop();
    EXPECT_EQ(keys(2), "-A -Shift_L");
    EXPECT_TRUE(autoRepeatOn());
    keyboard.keyEvent(XK_b, true);
    EXPECT_EQ(keys(1), "+b");
  }
  EXPECT_EQ(keys(1), "-b");
  EXPECT_TRUE(autoRepeatOn());
}

// Auto-repeat is off from the first press until 3000 ms after the last release, also when a
// second key is held past the first key's wait.
TEST_F(KeyboardX11, AutoRepeatIsOffWhileKeysAreHeld) {
  ASSERT_TRUE(autoRepeatOn());
  SKeyboardX11 keyboard;
  keyboard.keyEvent(XK_a, true);
  pump();
  EXPECT_FALSE(autoRepeatOn());
  keyboard.keyEvent(XK_a, false);
  keyboard.keyEvent(XK_b, true);
  auto start = std::chrono::steady_clock::now();
  testsupport::runLoopUntil(manager, [&] {
    pump();
    return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(4000);
  });
  EXPECT_FALSE(autoRepeatOn()) << "switched on while b is held";
  keyboard.keyEvent(XK_b, false);
  EXPECT_TRUE(testsupport::runLoopUntil(
      manager,
      [&] {
        pump();
        return autoRepeatOn();
      },
      30000));
  EXPECT_EQ(keys(4), "+a -a +b -b");
}

TEST_F(KeyboardX11, AutoRepeatSwitchedOffByTheUserStaysOff) {
  XKeyboardControl control;
  control.auto_repeat_mode = AutoRepeatModeOff;
  XChangeKeyboardControl(client, KBAutoRepeatMode, &control);
  XSync(client, False);
  SKeyboardX11 keyboard;
  keyboard.keyEvent(XK_a, true);
  keyboard.keyEvent(XK_a, false);
  keyboard.stop();
  EXPECT_EQ(keys(2), "+a -a");
  EXPECT_FALSE(autoRepeatOn());
}

TEST_F(KeyboardX11, ModeSwitchHasNoKeycodeBesideLevel3Shift) {
  SKeyboardX11 keyboard;
  if (keyboard.rfb::KeyEventInterpreter::Callback::keysymToKeycode(XK_ISO_Level3_Shift, nullptr) == -1)
    GTEST_SKIP() << "the keymap has no ISO_Level3_Shift";
  EXPECT_EQ(keyboard.keysymToKeycode(XK_Mode_switch, nullptr), -1);
}

// Another client changes one key's keysym hundreds of times before the keyboard reads its
// events: handling them asks the X server nothing, the next turn of the loop reads the mapping
// once, and a key typed once a change has been seen goes through the mapping as it is now.
TEST_F(KeyboardX11, AMappingChangedManyTimesIsReadOncePerTurnOnTheLatestState) {
  std::vector<int> free = freeKeycodes();
  ASSERT_GE(free.size(), 2u);
  // The lowest: the keyboard binds missing keysyms from the highest down.
  int keycode = free.back();
  bound = {keycode};
  SKeyboardX11 keyboard;
  pump();
  for (int i = 0; i < 300; ++i) {
    KeySym keysym = i % 2 ? 0x1002204 : 0x1002203;
    XChangeKeyboardMapping(client, keycode, 1, &keysym, 1);
  }
  XSync(client, False);
  XSync(tx::dpy, False);
  ASSERT_GE(XQLength(tx::dpy), 300);
  // What the keyboard itself asks while it handles them (the dispatcher refreshes Xlib's copy).
  unsigned long requests = 0;
  while (XPending(tx::dpy) > 0) {
    XEvent event;
    XNextEvent(tx::dpy, &event);
    unsigned long before = NextRequest(tx::dpy);
    keyboard.handleEvent(&event);
    requests += NextRequest(tx::dpy) - before;
  }
  EXPECT_LT(requests, 10u);
  manager.processEvents(0);
  EXPECT_EQ(keyboard.keycodeToKeysym(keycode, 0), 0x1002204u);

  // The change is seen but its turn has not come: the key is typed on the new binding all the
  // same, and no spare keycode is taken.
  bindKeycode(keycode, 0x1002203);
  pump();
  keyboard.keyEvent(0x1002203, true);
  keyboard.keyEvent(0x1002203, false);
  EXPECT_EQ(keys(2), "+U2203 -U2203");
  EXPECT_EQ(freeKeycodes().size(), free.size() - 1) << "no spare keycode was taken";
}

// A lock change read while Xlib's queue is full (of events that nothing keeps) is not lost.
TEST_F(KeyboardX11, ALockChangeDuringAFloodOfOtherEventsIsKept) {
  SKeyboardX11 keyboard;
  pump();
  ASSERT_FALSE(keyboard.capsLockOn());
  Window sink = XCreateSimpleWindow(tx::dpy, DefaultRootWindow(tx::dpy), 0, 0, 1, 1, 0, 0, 0);
  XSync(tx::dpy, False);
  XEvent message = {};
  message.xclient.type = ClientMessage;
  message.xclient.window = sink;
  message.xclient.message_type = XInternAtom(client, "QIV_TEST", False);
  message.xclient.format = 32;
  for (int i = 0; i < tx::maxQueuedEvents + 1000; ++i)
    XSendEvent(client, sink, False, 0, &message);
  KeyCode capsLock = XKeysymToKeycode(client, XK_Caps_Lock);
  auto toggleCapsLock = [&] {
    XTestFakeKeyEvent(client, capsLock, True, CurrentTime);
    XTestFakeKeyEvent(client, capsLock, False, CurrentTime);
    XSync(client, False);
  };
  toggleCapsLock();
  XSync(tx::dpy, False);
  ASSERT_TRUE(tx::eventQueueFull());
  while (tx::processXEvents()) {
  }
  EXPECT_TRUE(keyboard.capsLockOn());
  toggleCapsLock();
  EXPECT_EQ(keys(4), "+Caps_Lock -Caps_Lock +Caps_Lock -Caps_Lock");
  EXPECT_FALSE(keyboard.capsLockOn());
  XDestroyWindow(tx::dpy, sink);
}

// A hand-made map of one key, keycode 8, with two groups of a two-level type.
TEST(XkbKeycodeToKeysym, GroupsBeyondTheKeysOwn) {
  XkbKeyTypeRec types[2] = {};
  types[0].num_levels = 1;
  types[1].num_levels = 2;
  KeySym syms[] = {0x61, 0x41, 0x3b1, 0x391};
  XkbSymMapRec symMaps[9] = {};
  XkbClientMapRec map = {};
  map.types = types;
  map.num_types = 2;
  map.syms = syms;
  map.key_sym_map = symMaps;
  XkbDescRec xkb = {};
  xkb.min_key_code = 8;
  xkb.max_key_code = 8;
  xkb.map = &map;
  XkbSymMapRec& key = symMaps[8];
  key.kt_index[0] = key.kt_index[1] = 1;
  key.width = 2;
  key.offset = 0;

  struct Case {
    unsigned char groupInfo;
    int group, level;
    uint32_t keysym;
  } cases[] = {
      {2, 0, 0, 0x61},          {2, 1, 1, 0x391},         {2, 0, 2, NoSymbol},
      {2, 3, 0, 0x3b1},         // wrap: 3 % 2
      {2 | 0x40, 5, 1, 0x391},  // clamp to the last group
      {2 | 0x80 | 0x10, 4, 0, 0x3b1},  // redirect to group 1
      {2 | 0x80 | 0x30, 4, 0, 0x61},   // redirect beyond the groups: group 0
      {0, 0, 0, NoSymbol},
  };
  for (const Case& c : cases) {
    key.group_info = c.groupInfo;
    EXPECT_EQ(xkbKeycodeToKeysym(&xkb, 8, c.group, c.level), c.keysym)
        << int(c.groupInfo) << " " << c.group << " " << c.level;
  }
  key.group_info = 1;
  key.kt_index[0] = 0;
  EXPECT_EQ(xkbKeycodeToKeysym(&xkb, 8, 0, 1), 0x61u) << "one-level key at level 1";
  EXPECT_EQ(xkbKeycodeToKeysym(&xkb, 8, 0, 2), NoSymbol);
  EXPECT_EQ(xkbKeycodeToKeysym(&xkb, 9, 0, 0), NoSymbol);
}

} // namespace
} // namespace svr
