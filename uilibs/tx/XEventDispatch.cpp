#include "uilibs/tx/XEventDispatch.h"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <xcb/xcbext.h>
#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <map>
#include <vector>

#include "base/plat/Assertion.h"
#include "base/plat/ConfigParameter.h"
#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
#include "uilibs/tx/TXWindow.h"
#include "uilibs/tx/TXUtil.h"
#include "uilibs/tx/XDisplay.h"

// Last, for the state of Xlib's output buffer: it defines macros that other headers would take.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace tx {

CutBufferEventHandler cutBufferEventHandler;
Time cutBufferTime = 0;

namespace {

plat::LogSrc vlog("XEventDispatch");
plat::BoolParameter debugEvents("_DebugEvents", "", false);

std::vector<TXEventHandler*> globalHandlers;
std::map<TXEventHandler*, long> rootHandlers;
// The handlers to offer the event in progress, in order; one removed meanwhile is nulled. Kept
// between events, so that dispatching allocates nothing.
std::vector<TXEventHandler*> globalDispatch;
std::vector<TXEventHandler*> rootDispatch;
bool focus = false;

// The latest MappingNotify of each request (MappingModifier, MappingKeyboard, MappingPointer)
// since the last drain ended, with the keycodes of every keyboard change among them.
XMappingEvent pendingMappings[3];
bool mappingPending[3] = {false, false, false};

const char* const eventNames[] = {
    "Error",         "Reply",          "KeyPress",        "KeyRelease",       "ButtonPress",
    "ButtonRelease", "MotionNotify",   "EnterNotify",     "LeaveNotify",      "FocusIn",
    "FocusOut",      "KeymapNotify",   "Expose",          "GraphicsExpose",   "NoExpose",
    "VisibilityNotify", "CreateNotify", "DestroyNotify",  "UnmapNotify",      "MapNotify",
    "MapRequest",    "ReparentNotify", "ConfigureNotify", "ConfigureRequest", "GravityNotify",
    "ResizeRequest", "CirculateNotify", "CirculateRequest", "PropertyNotify", "SelectionClear",
    "SelectionRequest", "SelectionNotify", "ColormapNotify", "ClientMessage", "MappingNotify"};

void printEvent(const XEvent& event) {
  timeval now;
  gettimeofday(&now, nullptr);
  struct tm tm;
  gmtime_r(&now.tv_sec, &tm);
  char when[32];
  size_t len = strftime(when, sizeof when, "%H:%M:%S", &tm);
  snprintf(when + len, sizeof when - len, ".%03d", int(now.tv_usec / 1000));

  char type[16];
  const char* name = type;
  if (event.type >= 0 && event.type < int(sizeof eventNames / sizeof eventNames[0]))
    name = eventNames[event.type];
  else
    snprintf(type, sizeof type, "%d", event.type);

  char detail[64] = "";
  switch (event.type) {
  case ButtonPress:
  case ButtonRelease:
    snprintf(detail, sizeof detail, "%d%s%d", event.xbutton.x, ",", event.xbutton.y);
    break;
  case MotionNotify:
    snprintf(detail, sizeof detail, "%d%s%d", event.xmotion.x, ",", event.xmotion.y);
    break;
  case EnterNotify:
  case LeaveNotify:
    snprintf(detail, sizeof detail, "%d%s%d", event.xcrossing.x, ",", event.xcrossing.y);
    break;
  case Expose:
    snprintf(detail, sizeof detail, "%d,%d to %d,%d", event.xexpose.x, event.xexpose.y,
             event.xexpose.x + event.xexpose.width, event.xexpose.y + event.xexpose.height);
    break;
  case ConfigureNotify:
    snprintf(detail, sizeof detail, "%d,%d to %d,%d", event.xconfigure.x, event.xconfigure.y,
             event.xconfigure.x + event.xconfigure.width,
             event.xconfigure.y + event.xconfigure.height);
    break;
  }
  fprintf(stderr, "%s %s window %lx %s\n", when, name, event.xany.window, detail);
}

// Delivers a pointer or key event to the grabbing window (moved into its coordinates) when
// there is one, else to w unless another window is modal.
void deliverGrabbed(XEvent* event, TXWindow* w, bool pointer) {
  if (pointer ? w->grabPointer : w->grabKeyboard) {
    w->handleEvent(event);
    return;
  }
  TXWindow* grabber = pointer ? pointerGrabWindow() : keyboardGrabWindow();
  if (grabber) {
    translateEvent(event, grabber);
    grabber->handleEvent(event);
    return;
  }
  if (!modalWindows.empty() && modalWindows.back() != w)
    return;
  w->handleEvent(event);
}

} // namespace

bool CutBufferEventHandler::handleEvent(XEvent* event) {
  if (event->type == PropertyNotify && event->xproperty.atom == XA_CUT_BUFFER0)
    cutBufferTime = event->xproperty.time;
  return false;
}

namespace {

// The handlers not yet offered the failed event are not offered it.
void dropEvent(const XEvent& event, const char* why) {
  vlog.error("Event of type %d for window 0x%lx dropped: %s", event.type, event.xany.window, why);
  globalDispatch.clear();
  rootDispatch.clear();
}

// Offers the event to the handlers of a dispatch list, which may change it meanwhile.
void offer(std::vector<TXEventHandler*>& handlers, XEvent* event) {
  for (size_t i = 0; i < handlers.size(); ++i) {
    TXEventHandler* handler = handlers[i];
    if (!handler)
      continue;
    handlers[i] = nullptr;
    handler->handleEvent(event);
  }
  handlers.clear();
}

// ---- The queue's bound ----

// A declared kind, and the event kept aside for it while the queue was full.
struct Kept {
  EventKind kind;
  // False once taken back while an event was kept: it stays until that event is offered.
  bool declared = true;
  bool held = false;
  // The order in which kinds began to hold: the oldest is offered first.
  unsigned long since = 0;
  // Due once the events ahead of it in Xlib's queue when it began to hold have been taken: the
  // count of events taken from the queue (takenFromQueue) that marks that moment.
  unsigned long due = 0;
  XEvent event;
};
// Filled by declarations only, never by events; an entry is erased while no event is held.
std::vector<Kept> kinds;
// How many kinds of each event type are declared or held: most events need no look at kinds.
int kindsOfType[128] = {};
int heldKinds = 0;
unsigned long heldSerial = 0;
// Events taken from Xlib's queue by the dispatcher so far.
unsigned long takenFromQueue = 0;

// The display whose events go through the rule, and the converters (Xlib's and the extension
// libraries') that the rule wraps, by event code.
Display* boundDisplay = nullptr;
using WireToEvent = Bool (*)(Display*, XEvent*, xEvent*);
WireToEvent wrapped[128] = {};

Atom coreEventAtom(const XEvent& event) {
  switch (event.type) {
  case PropertyNotify:
    return event.xproperty.atom;
  case SelectionClear:
    return event.xselectionclear.selection;
  case SelectionRequest:
    return event.xselectionrequest.selection;
  case SelectionNotify:
    return event.xselection.selection;
  case ClientMessage:
    return event.xclient.message_type;
  default:
    return None;
  }
}

// MappingNotify kinds by request (MappingModifier is 0, which as an atom would mean any).
Atom mappingAtom(int request) {
  return Atom(request) + 1;
}
Atom mappingRequest(const XEvent& event) {
  return mappingAtom(event.xmapping.request);
}

bool matches(const EventKind& kind, const XEvent& event) {
  if (kind.type != event.type || (kind.window != None && kind.window != event.xany.window))
    return false;
  return kind.atom == None ||
         kind.atom == (kind.atomOf ? kind.atomOf(event) : coreEventAtom(event));
}

bool sameKind(const EventKind& a, const EventKind& b) {
  return a.type == b.type && a.window == b.window && a.atom == b.atom && a.atomOf == b.atomOf;
}

// The kind an event joins: one that holds an event already, else the first declared one.
Kept* kindOf(const XEvent& event) {
  if (event.type < 0 || event.type >= 128 || kindsOfType[event.type] == 0)
    return nullptr;
  Kept* declared = nullptr;
  for (Kept& kept : kinds) {
    if (!matches(kept.kind, event))
      continue;
    if (kept.held)
      return &kept;
    if (!declared && kept.declared)
      declared = &kept;
  }
  return declared;
}

void forget(std::vector<Kept>::iterator kept) {
  --kindsOfType[kept->kind.type];
  kinds.erase(kept);
}

// Called by Xlib for every event it reads, wherever it reads (inside Xlib, the display locked:
// no Xlib call here); False keeps the event out of Xlib's queue.
Bool takeEvent(Display* display, XEvent* event, xEvent* wire) {
  WireToEvent convert = wrapped[wire->u.u.type & 0x7f];
  if (!convert || !convert(display, event, wire))
    return False;
  if (display != boundDisplay)
    return True;
  Kept* kept = kindOf(*event);
  if (kept && kept->held) {
    kept->event = *event;
    return False;
  }
  if (XQLength(display) < maxQueuedEvents)
    return True;
  if (kept) {
    kept->held = true;
    kept->since = ++heldSerial;
    kept->due = takenFromQueue + XQLength(display);
    kept->event = *event;
    ++heldKinds;
  }
  return False;
}

// Wraps every converter that is not the rule yet: at the start, and after an extension library
// registered its own.
void takeConvertersIntoRule() {
  if (boundDisplay != dpy) {
    boundDisplay = dpy;
    std::fill(std::begin(wrapped), std::end(wrapped), nullptr);
    for (Kept& kept : kinds)
      kept.held = false;
    heldKinds = 0;
    for (int i = 0; i < 3; ++i)
      mappingPending[i] = false;
  }
  // Codes 0 and 1 are errors and replies, never converted.
  for (int code = 2; code < 128; ++code)
    if (dpy->event_vec[code] != takeEvent)
      wrapped[code] = XESetWireToEvent(dpy, code, takeEvent);
}

// Whatever XCB has read (events, and the answers to Xlib's earlier requests) goes through Xlib,
// and so through the rule, before the next read; a lost connection goes to Xlib's handler.
// XEventsQueued would read nothing while Xlib's queue holds events.
void takeWhatXcbRead() {
  LockDisplay(dpy);
  _XEventsQueued(dpy, QueuedAfterReading);
  UnlockDisplay(dpy);
}

// The kind held longest, or null.
Kept* oldestHeld() {
  Kept* oldest = nullptr;
  for (Kept& kept : kinds)
    if (kept.held && (!oldest || kept.since < oldest->since))
      oldest = &kept;
  return oldest;
}

// The next event: a kept one once the events that were ahead of it in Xlib's queue have been
// handled (at the latest once the queue is empty: a client flooding faster than the agent handles
// keeps the queue full, and must not keep a weighed change from the handlers), else Xlib's next
// one. mode is XEventsQueued's: whether to flush and read the connection when the queue is empty.
bool nextXEvent(int mode, XEvent* event) {
  Kept* kept = heldKinds > 0 ? oldestHeld() : nullptr;
  if (kept && (XQLength(dpy) == 0 || takenFromQueue >= kept->due)) {
    *event = kept->event;
    kept->held = false;
    --heldKinds;
    if (!kept->declared)
      forget(kinds.begin() + (kept - kinds.data()));
    return true;
  }
  if (XEventsQueued(dpy, mode) <= 0)
    return false;
  XNextEvent(dpy, event);
  ++takenFromQueue;
  return true;
}

// ---- Mappings ----

// Notes a mapping change; Xlib's copy and the button map follow at the end of the drain.
void noteMapping(const XMappingEvent& event) {
  if (event.request < MappingModifier || event.request > MappingPointer)
    return;
  XMappingEvent& pending = pendingMappings[event.request];
  if (event.request == MappingKeyboard && mappingPending[MappingKeyboard]) {
    int first = std::min(pending.first_keycode, event.first_keycode);
    int end = std::max(pending.first_keycode + pending.count, event.first_keycode + event.count);
    pending = event;
    pending.first_keycode = first;
    pending.count = end - first;
  } else {
    pending = event;
  }
  mappingPending[event.request] = true;
}

void reloadButtonMap() {
  xcb_get_pointer_mapping_cookie_t cookie = xcb_get_pointer_mapping(xcbConnection());
  xcb_generic_error_t* error = nullptr;
  auto* reply = static_cast<xcb_get_pointer_mapping_reply_t*>(waitForReply(cookie.sequence, &error));
  free(error);
  if (!reply)
    return;
  int n = xcb_get_pointer_mapping_map_length(reply);
  const uint8_t* map = xcb_get_pointer_mapping_map(reply);
  for (int i = 0; i < n && i < 8; ++i)
    buttonMap[i] = map[i];
  numButtons = n < 8 ? n : 8;
  free(reply);
}

// Brings Xlib's keyboard mapping and the button map up to date, once for every change noted.
void settleMappings() {
  if (!mappingPending[MappingModifier] && !mappingPending[MappingKeyboard] &&
      !mappingPending[MappingPointer])
    return;
  // Where Xlib uses XKEYBOARD, its refresh is an Xlib round trip (the changed part of its
  // XKEYBOARD map), which takes in whatever the X server sent before the answer outside the rule;
  // Xlib then notes the changes from the XKEYBOARD events themselves and reads its map again when
  // a lookup needs it. Nothing here looks keys up through Xlib's map in that case.
  bool xlibReadsKeymap = (dpy->flags & XlibDisplayNoXkb) || !dpy->xkb_info;
  if (xlibReadsKeymap && (mappingPending[MappingModifier] || mappingPending[MappingKeyboard]))
    readBacklog();
  for (int request : {MappingModifier, MappingKeyboard}) {
    if (!mappingPending[request])
      continue;
    mappingPending[request] = false;
    if (xlibReadsKeymap)
      XRefreshKeyboardMapping(&pendingMappings[request]);
  }
  if (mappingPending[MappingPointer]) {
    mappingPending[MappingPointer] = false;
    reloadButtonMap();
  }
}

bool drainXEvents(int mode) {
  takeConvertersIntoRule();
  for (int n = 0; n < maxEventsPerDrain; ++n) {
    XEvent event;
    if (!nextXEvent(mode, &event))
      break;
    // Events may come from any client: one that a handler fails on is dropped, not the process.
    try {
      handleXEvent(&event);
    } catch (const plat::Exception& e) {
      dropEvent(event, e.message);
    } catch (const std::exception& e) {
      dropEvent(event, e.what());
    }
  }
  settleMappings();
  return XEventsQueued(dpy, QueuedAlready) > 0 || heldKinds > 0;
}

} // namespace

bool eventQueueFull() {
  return XQLength(dpy) >= maxQueuedEvents;
}

bool RoundTripGate::deferred() {
  if (!eventQueueFull()) {
    fullSince = -1;
    return false;
  }
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  if (fullSince < 0)
    fullSince = now;
  if (now - fullSince < maxRoundTripDeferMs)
    return true;
  fullSince = now;
  return false;
}

bool processXEvents() {
  return drainXEvents(QueuedAfterFlush);
}

bool processQueuedXEvents() {
  return drainXEvents(QueuedAlready);
}

void flushXRequests() {
  if (dpy->bufptr != dpy->buffer)
    XFlush(dpy);
}

void sendXRequests() {
  if (dpy->bufptr == dpy->buffer)
    return;
  LockDisplay(dpy);
  _XSend(dpy, nullptr, 0);
  UnlockDisplay(dpy);
}

void handleXEvent(XEvent* event) {
  if (debugEvents.getValue())
    printEvent(*event);

  if (event->type == MappingNotify)
    noteMapping(event->xmapping);
  if (event->type == FocusIn)
    focus = true;
  else if (event->type == FocusOut)
    focus = false;

  globalDispatch.assign(globalHandlers.begin(), globalHandlers.end());
  offer(globalDispatch, event);

  if (event->xany.window == rootWindow) {
    for (const auto& entry : rootHandlers)
      rootDispatch.push_back(entry.first);
    offer(rootDispatch, event);
    return;
  }

  auto found = windowMap.find(event->xany.window);
  if (found == windowMap.end() || !found->second)
    return;
  TXWindow* w = found->second;
  switch (event->type) {
  case ButtonPress:
  case ButtonRelease:
    deliverGrabbed(event, w, true);
    break;
  case MotionNotify:
    if (event->xmotion.state & 0x1f00)
      deliverGrabbed(event, w, true);
    else
      w->handleEvent(event);
    break;
  case KeyPress:
  case KeyRelease:
    deliverGrabbed(event, w, false);
    break;
  case ClientMessage:
    if (isDeleteWindowMessage(*event) && !w->grabPointer && !modalWindows.empty() &&
        modalWindows.back() != w)
      break;
    w->handleEvent(event);
    break;
  default:
    w->handleEvent(event);
  }
}

int selectRootEvents(TXEventHandler* handler, bool add, long eventMask) {
  if (add) {
    rootHandlers[handler] = eventMask;
  } else {
    rootHandlers.erase(handler);
    std::replace(rootDispatch.begin(), rootDispatch.end(), handler,
                 static_cast<TXEventHandler*>(nullptr));
  }
  long mask = 0;
  for (const auto& entry : rootHandlers)
    mask |= entry.second;
  return XSelectInput(dpy, rootWindow, mask);
}

void weighEvents(const EventKind& kind, bool add) {
  PLAT_ASSERT(kind.type > 1 && kind.type < 128);
  auto found = std::find_if(kinds.begin(), kinds.end(),
                            [&](const Kept& kept) { return sameKind(kept.kind, kind); });
  if (add) {
    if (found != kinds.end()) {
      found->declared = true;
      return;
    }
    Kept kept;
    kept.kind = kind;
    kinds.push_back(kept);
    ++kindsOfType[kind.type];
    return;
  }
  if (found == kinds.end())
    return;
  if (found->held)
    found->declared = false;
  else
    forget(found);
}

void weighRootProperty(Atom property) {
  PLAT_ASSERT(rootWindow != None);
  weighEvents({PropertyNotify, rootWindow, property}, true);
}

bool checkTypedWindowEvent(Window window, int type, XEvent* event) {
  if (XCheckTypedWindowEvent(dpy, window, type, event))
    return true;
  for (auto kept = kinds.begin(); kept != kinds.end(); ++kept) {
    if (!kept->held || kept->event.type != type || kept->event.xany.window != window)
      continue;
    *event = kept->event;
    kept->held = false;
    --heldKinds;
    if (!kept->declared)
      forget(kept);
    return true;
  }
  return false;
}

xcb_connection_t* xcbConnection() {
  return XGetXCBConnection(dpy);
}

void* waitForReply(unsigned int sequence, xcb_generic_error_t** error) {
  takeConvertersIntoRule();
  xcb_connection_t* connection = xcbConnection();
  xcb_flush(connection);
  while (true) {
    void* reply = nullptr;
    *error = nullptr;
    bool answered = xcb_poll_for_reply(connection, sequence, &reply, error) != 0;
    takeWhatXcbRead();
    if (answered)
      return reply;
    if (xcb_connection_has_error(connection))
      throw plat::Exception("X connection lost");
    if (xcb_poll_for_reply(connection, sequence, &reply, error))
      return reply;
    pollfd readable{ConnectionNumber(dpy), POLLIN, 0};
    if (poll(&readable, 1, -1) < 0 && errno != EINTR)
      throw plat::SystemException("poll", errno);
  }
}

void reportXError(xcb_generic_error_t* error) {
  // The same 32 bytes as the protocol's error; Xlib reports errors with the display locked.
  LockDisplay(dpy);
  _XError(dpy, reinterpret_cast<xError*>(error));
  UnlockDisplay(dpy);
}

void syncX() {
  xcb_get_input_focus_cookie_t cookie = xcb_get_input_focus(xcbConnection());
  xcb_generic_error_t* error = nullptr;
  free(waitForReply(cookie.sequence, &error));
  free(error);
  // Xlib has taken every answer before it, but counts as read only the requests it made itself;
  // with nothing sent since, the last request is known to be processed.
  uint64_t last = X_DPY_GET_REQUEST(dpy);
  if (uint32_t(last) == cookie.sequence)
    X_DPY_SET_LAST_REQUEST_READ(dpy, last);
}

void finishRequests() {
  if (NextRequest(dpy) - 1 != LastKnownRequestProcessed(dpy))
    syncX();
}

void readBacklog() {
  pollfd readable{ConnectionNumber(dpy), POLLIN, 0};
  if (NextRequest(dpy) - 1 != LastKnownRequestProcessed(dpy) || poll(&readable, 1, 0) > 0)
    syncX();
}

void boundEventQueue() {
  takeConvertersIntoRule();
  for (int request : {MappingModifier, MappingKeyboard, MappingPointer})
    weighEvents({MappingNotify, None, mappingAtom(request), mappingRequest}, true);
  weighRootProperty(XA_CUT_BUFFER0);
}

void addGlobalEventHandler(TXEventHandler* handler, bool add) {
  if (add) {
    globalHandlers.push_back(handler);
    return;
  }
  globalHandlers.erase(std::remove(globalHandlers.begin(), globalHandlers.end(), handler),
                       globalHandlers.end());
  std::replace(globalDispatch.begin(), globalDispatch.end(), handler,
               static_cast<TXEventHandler*>(nullptr));
}

bool appHasFocus() {
  return focus;
}

bool isDeleteWindowMessage(const XEvent& event) {
  return event.type == ClientMessage && event.xclient.message_type == atom_WM_PROTOCOLS() &&
         Atom(event.xclient.data.l[0]) == atom_WM_DELETE_WINDOW();
}

void translateEvent(XEvent* event, TXWindow* to) {
  int originX = 0, originY = 0;
  Window child;
  XTranslateCoordinates(dpy, to->win(), rootWindow, 0, 0, &originX, &originY, &child);
  switch (event->type) {
  case ButtonPress:
  case ButtonRelease:
    event->xbutton.x = event->xbutton.x_root - originX;
    event->xbutton.y = event->xbutton.y_root - originY;
    break;
  case MotionNotify:
    event->xmotion.x = event->xmotion.x_root - originX;
    event->xmotion.y = event->xmotion.y_root - originY;
    break;
  case KeyPress:
  case KeyRelease:
    event->xkey.x = event->xkey.x_root - originX;
    event->xkey.y = event->xkey.y_root - originY;
    break;
  }
  event->xany.window = to->win();
}

} // namespace tx
