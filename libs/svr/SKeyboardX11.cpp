// Keyboard injection through XTest with the key event interpreter.

#include "libs/svr/SKeyboardX11.h"

#include <X11/extensions/XTest.h>

#include <cstdlib>

#include "base/plat/LogSrc.h"
#include "base/plat/time.h"
#include "libs/svr/XTestFlags.h"
#include "uilibs/tx/XDisplay.h"

namespace svr {

static plat::LogSrc vlog("SKeyboardX11");

namespace {

constexpr uint32_t XK_ISO_Level3_Shift = 0xfe03;
constexpr uint32_t XK_Mode_switch = 0xff7e;
// Auto-repeat comes back this long after the last held key was released.
constexpr int repeatRestoreMs = 3000;
// Lets the X server act on the last events before the desktop's buffer goes.
constexpr int settleMs = 100;
// A change is read at the next turn of the loop, but at most once in this time between key events
// (each key event reads a pending change first): a read opens a connection.
constexpr int mappingReadMs = 100;
constexpr unsigned mapParts = XkbKeyTypesMask | XkbKeySymsMask;

// XKEYBOARD's notifications share one event type: their kinds are told apart by xkb_type, plus
// one (an atom of None would stand for any).
Atom xkbTypeOf(const XEvent& event) {
  return static_cast<Atom>(reinterpret_cast<const XkbEvent&>(event).any.xkb_type + 1);
}

// The notifications this keyboard selects, each merged into its latest while Xlib's queue is
// full: the latest state, and a mapping to read again.
void weighXkbEvents(int xkbEventBase, bool add) {
  for (int xkbType : {XkbNewKeyboardNotify, XkbMapNotify, XkbStateNotify})
    tx::weighEvents({xkbEventBase, None, static_cast<Atom>(xkbType + 1), xkbTypeOf}, add);
}

// The core keyboard's XKEYBOARD map, read over a short-lived connection that selects no event: a
// read through Xlib on the event connection would take in whatever the X server holds for the
// agent before the answer, outside the queue's bound, and a client that changes the mapping as
// fast as it can keeps that backlog large. Null when the connection or the read fails.
XkbDescPtr readMapAside() {
  Display* own = XOpenDisplay(DisplayString(tx::dpy));
  if (!own)
    return nullptr;
  int major = XkbMajorVersion, minor = XkbMinorVersion;
  XkbDescPtr map = nullptr;
  if (XkbQueryExtension(own, nullptr, nullptr, nullptr, &major, &minor))
    map = XkbGetMap(own, mapParts, XkbUseCoreKbd);
  XCloseDisplay(own);
  if (map)
    map->dpy = tx::dpy;
  return map;
}

} // namespace

uint32_t xkbKeycodeToKeysym(XkbDescPtr xkb, int keycode, int group, int level) {
  if (!xkb || !xkb->map || keycode < xkb->min_key_code || keycode > xkb->max_key_code ||
      group < 0 || level < 0)
    return NoSymbol;
  const XkbSymMapRec& symMap = xkb->map->key_sym_map[keycode];
  int groups = symMap.group_info & 0x0f;
  if (groups == 0)
    return NoSymbol;
  if (group >= groups) {
    switch (symMap.group_info & 0xc0) {
    case XkbClampIntoRange:
      group = groups - 1;
      break;
    case XkbRedirectIntoRange:
      group = (symMap.group_info >> 4) & 3;
      if (group >= groups)
        group = 0;
      break;
    default:
      group %= groups;
      break;
    }
  }
  const XkbKeyTypeRec& type = xkb->map->types[symMap.kt_index[group & 3]];
  if (level >= type.num_levels) {
    if (type.num_levels == 1 && level == 1)
      level = 0;
    else
      return NoSymbol;
  }
  return static_cast<uint32_t>(
      xkb->map->syms[symMap.offset + group * symMap.width + level]);
}

SKeyboardX11::SKeyboardX11() {
  tx::addGlobalEventHandler(this, true);
  XDisplayKeycodes(tx::dpy, &minKeycode, &maxKeycode);

  int major = XkbMajorVersion, minor = XkbMinorVersion;
  useXkb = XkbQueryExtension(tx::dpy, nullptr, &xkbEventBase, nullptr, &major, &minor) == True;
  if (useXkb) {
    xkb = XkbGetMap(tx::dpy, mapParts, XkbUseCoreKbd);
    if (!xkb) {
      useXkb = false;
    } else {
      XkbSelectEvents(tx::dpy, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                      XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
      // Only the state this keyboard reads: every other detail (pointer buttons above all)
      // would bring events that nobody needs, two for each injected button change.
      XkbSelectEventDetails(tx::dpy, XkbUseCoreKbd, XkbStateNotify, XkbAllStateComponentsMask,
                            XkbModifierStateMask | XkbGroupStateMask);
      weighXkbEvents(xkbEventBase, true);
      XkbStateRec state;
      if (XkbGetState(tx::dpy, XkbUseCoreKbd, &state) == Success) {
        xkbGroup = state.group;
        modifierState = state.mods;
      }
    }
  }

  level3Present = rfb::KeyEventInterpreter::Callback::keysymToKeycode(XK_ISO_Level3_Shift,
                                                                      nullptr) != -1;
  interpreter.updateLockKeycodes();
  updateNumLockMask();
}

SKeyboardX11::~SKeyboardX11() {
  stop();
  if (xkb) {
    weighXkbEvents(xkbEventBase, false);
    XkbFreeKeyboard(xkb, 0, True);
  }
  tx::addGlobalEventHandler(this, false);
  repeatTimer.stop();
  mappingTimer.stop();
}

void SKeyboardX11::start() {
  if (!useXkb)
    queryPointerState();
}

void SKeyboardX11::keyEvent(unsigned keysym, bool down) {
  if (!xtestPresent())
    return;
  // What the X server holds for the agent is read through the event rule before the round trips
  // of typing; then the key goes through the mapping as it is now.
  tx::readBacklog();
  readMappingIfDue();
  interpreter.processKeyEvent(keysym, down);
  // A restore still pending from an earlier release must not switch auto-repeat on under a key
  // that is held now.
  if (interpreter.pressedKeyCount() == 0)
    repeatTimer.start(repeatRestoreMs);
  else
    repeatTimer.stop();
}

void SKeyboardX11::stop() {
  interpreter.releasePressedKeys();
  setRepeatOff(false);
  XFlush(tx::dpy);
  plat::sleepMs(settleMs);
}

bool SKeyboardX11::timerExpired(plat::Timer* timer) {
  if (timer == &mappingTimer) {
    // Round trips: in a later turn while Xlib's queue is full (a second at most).
    if (mappingGate.deferred())
      return true;
    readMappingIfDue();
    return false;
  }
  setRepeatOff(false);
  return false;
}

bool SKeyboardX11::handleEvent(XEvent* event) {
  if (event->type == MappingNotify) {
    mappingChanged();
  } else if (useXkb && event->type == xkbEventBase) {
    XkbEvent* xkbEvent = reinterpret_cast<XkbEvent*>(event);
    switch (xkbEvent->any.xkb_type) {
    case XkbStateNotify:
      xkbGroup = xkbEvent->state.group;
      modifierState = xkbEvent->state.mods;
      break;
    case XkbNewKeyboardNotify:
    case XkbMapNotify:
      mappingChanged();
      break;
    default:
      break;
    }
  }
  return false;
}

void SKeyboardX11::mappingChanged() {
  // Any client can change the mapping as often as it likes: each change only marks it.
  mappingDue = true;
  if (!mappingTimer.manager) {
    int64_t sinceRead = (plat::getMonoTime() - lastMappingRead) / plat::ticksPerMs;
    mappingTimer.start(sinceRead >= mappingReadMs ? 0 : int(mappingReadMs - sinceRead));
  }
}

void SKeyboardX11::readMappingIfDue() {
  if (!mappingDue)
    return;
  mappingDue = false;
  mappingTimer.stop();
  if (useXkb)
    readXkbMap();
  interpreter.updateLockKeycodes();
  updateNumLockMask();
}

uint32_t SKeyboardX11::keycodeToKeysym(int keycode, int level) {
  if (useXkb)
    return xkbKeycodeToKeysym(xkb, keycode, xkbGroup, level);
  // The core mapping, as Xlib keeps it; XkbKeycodeToKeysym would read the XKEYBOARD map.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return static_cast<uint32_t>(XKeycodeToKeysym(tx::dpy, static_cast<KeyCode>(keycode), level));
#pragma GCC diagnostic pop
}

void SKeyboardX11::fakeKeyEvent(int keycode, bool down) {
  if (down) {
    if (keycode == interpreter.numLockKeycode)
      modifierState ^= numLockMask;
    else if (keycode == interpreter.capsLockKeycode)
      modifierState ^= LockMask;
    setRepeatOff(true);
    if (interpreter.isKeycodePressed(keycode))
      XTestFakeKeyEvent(tx::dpy, keycode, False, CurrentTime);
  }
  XTestFakeKeyEvent(tx::dpy, keycode, down ? True : False, CurrentTime);
}

void SKeyboardX11::queryPointerState() {
  Window root, child;
  int rootX, rootY, winX, winY;
  unsigned mask;
  if (XQueryPointer(tx::dpy, tx::rootWindow, &root, &child, &rootX, &rootY, &winX, &winY, &mask))
    modifierState = mask;
}

bool SKeyboardX11::numLockOn() {
  if (!useXkb)
    queryPointerState();
  return (modifierState & numLockMask) != 0;
}

bool SKeyboardX11::capsLockOn() { return (modifierState & LockMask) != 0; }

int SKeyboardX11::keysymToKeycode(uint32_t keysym, int* level) {
  if (keysym == XK_Mode_switch && level3Present)
    return -1;
  return rfb::KeyEventInterpreter::Callback::keysymToKeycode(keysym, level);
}

int SKeyboardX11::addKeysym(uint32_t keysym) {
  int perKeycode = 0;
  int count = maxKeycode - minKeycode + 1;
  KeySym* syms = XGetKeyboardMapping(tx::dpy, static_cast<KeyCode>(minKeycode), count,
                                     &perKeycode);
  if (!syms)
    return -1;
  int found = -1;
  for (int keycode = maxKeycode; keycode >= minKeycode && found < 0; --keycode) {
    const KeySym* row = syms + (keycode - minKeycode) * perKeycode;
    bool empty = true;
    for (int i = 0; i < perKeycode && empty; ++i)
      empty = row[i] == NoSymbol;
    if (empty)
      found = keycode;
  }
  if (found >= 0) {
    KeySym* row = syms + (found - minKeycode) * perKeycode;
    row[0] = keysym;
    XChangeKeyboardMapping(tx::dpy, found, perKeycode, row, 1);
    vlog.info("Added unknown keysym 0x%x to keycode %d", keysym, found);
    refreshMapping(found);
  } else {
    vlog.info("Keyboard mapping full - ignoring unknown keysym 0x%x", keysym);
  }
  XFree(syms);
  return found;
}

void SKeyboardX11::readXkbMap() {
  lastMappingRead = plat::getMonoTime();
  if (XkbDescPtr map = readMapAside()) {
    XkbFreeKeyboard(xkb, 0, True);
    xkb = map;
  } else {
    // Without a connection of its own (the X server's client limit reached, say).
    tx::readBacklog();
    XkbGetUpdatedMap(tx::dpy, mapParts, xkb);
  }
  minKeycode = xkb->min_key_code;
  maxKeycode = xkb->max_key_code;
}

void SKeyboardX11::refreshMapping(int keycode) {
  if (useXkb) {
    // The binding is in force before another connection reads the map.
    tx::finishRequests();
    readXkbMap();
    return;
  }
  // Xlib's copy of the core mapping, as the dispatcher refreshes it on MappingNotify.
  XMappingEvent event{};
  event.type = MappingNotify;
  event.display = tx::dpy;
  event.request = MappingKeyboard;
  event.first_keycode = keycode;
  event.count = 1;
  XRefreshKeyboardMapping(&event);
}

void SKeyboardX11::setRepeatOff(bool off) {
  if (off == repeatOff)
    return;
  if (off) {
    XKeyboardState state;
    XGetKeyboardControl(tx::dpy, &state);
    if (state.global_auto_repeat != AutoRepeatModeOn)
      return;
    repeatTimer.stop();
  }
  repeatOff = off;
  XKeyboardControl control;
  control.auto_repeat_mode = off ? AutoRepeatModeOff : AutoRepeatModeOn;
  XChangeKeyboardControl(tx::dpy, KBAutoRepeatMode, &control);
}

void SKeyboardX11::updateNumLockMask() {
  numLockMask = 0;
  // Over XCB, so that the events before the answer go through the queue's bound.
  xcb_get_modifier_mapping_cookie_t cookie = xcb_get_modifier_mapping(tx::xcbConnection());
  xcb_generic_error_t* error = nullptr;
  auto* reply = static_cast<xcb_get_modifier_mapping_reply_t*>(
      tx::waitForReply(cookie.sequence, &error));
  free(error);
  if (!reply)
    return;
  const xcb_keycode_t* keycodes = xcb_get_modifier_mapping_keycodes(reply);
  int perModifier = reply->keycodes_per_modifier;
  for (int modifier = 0; modifier < 8 && numLockMask == 0; ++modifier) {
    for (int i = 0; i < perModifier; ++i) {
      if (keycodes[modifier * perModifier + i] == interpreter.numLockKeycode) {
        numLockMask = 1u << modifier;
        break;
      }
    }
  }
  free(reply);
}

} // namespace svr
