#include "uilibs/tx/XEventDispatch.h"

#include <X11/Xatom.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
#include <map>
#include <vector>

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

// Root properties whose changes a handler weighs.
std::vector<Atom> weighedRootProperties{XA_CUT_BUFFER0};
// The display whose PropertyNotify conversion drops the other root property changes, and Xlib's
// own conversion that it wraps.
Display* filteredDisplay = nullptr;
Bool (*xlibPropertyToEvent)(Display*, XEvent*, xEvent*) = nullptr;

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

// A weighed root property's change, when it came while the queue was full.
struct ShedChange {
  Atom atom;
  XEvent event;
};
// Those changes, one per property with the latest change's time: at most one per weighed
// property, whatever the rate. Offered, oldest property first, once the queue is empty.
std::vector<ShedChange> shedChanges;

ShedChange* shedChangeOf(Atom atom) {
  for (ShedChange& shed : shedChanges)
    if (shed.atom == atom)
      return &shed;
  return nullptr;
}

// Called by Xlib for every PropertyNotify it reads (inside Xlib, the display locked: no Xlib
// call here); false drops the event before it takes a place in Xlib's queue.
Bool propertyToEvent(Display* display, XEvent* event, xEvent* wire) {
  if (!xlibPropertyToEvent(display, event, wire))
    return False;
  const XPropertyEvent& e = event->xproperty;
  if (e.window != rootWindow)
    return True;
  // A property whose change waits among the shed ones: its later changes join that one, so that
  // handlers see its changes in order.
  if (ShedChange* shed = shedChangeOf(e.atom)) {
    shed->event = *event;
    return False;
  }
  if (XQLength(display) < maxQueuedEvents)
    return True;
  if (std::find(weighedRootProperties.begin(), weighedRootProperties.end(), e.atom) !=
      weighedRootProperties.end())
    shedChanges.push_back({e.atom, *event});
  return False;
}

// Root property changes nobody weighs can come faster than any handling: any client can change
// a root property as often as it likes. Xlib reads the connection to its end each time it reads,
// and every round trip takes in what came before its reply, so while the queue is full such
// events are dropped as Xlib reads them, wherever that happens.
void filterRootProperties() {
  if (filteredDisplay == dpy)
    return;
  xlibPropertyToEvent = XESetWireToEvent(dpy, PropertyNotify, propertyToEvent);
  filteredDisplay = dpy;
  shedChanges.clear();
}

// The next event: Xlib's next one, or once its queue is empty (every event older than them
// handled) a shed change. mode is XEventsQueued's: whether to flush and read the connection
// when the queue is empty.
bool nextXEvent(int mode, XEvent* event) {
  if (XQLength(dpy) == 0 && !shedChanges.empty()) {
    *event = shedChanges.front().event;
    shedChanges.erase(shedChanges.begin());
    return true;
  }
  if (XEventsQueued(dpy, mode) <= 0)
    return false;
  XNextEvent(dpy, event);
  return true;
}

bool drainXEvents(int mode) {
  for (int n = 0; n < maxEventsPerDrain; ++n) {
    XEvent event;
    if (!nextXEvent(mode, &event))
      return false;
    // Events may come from any client: one that a handler fails on is dropped, not the process.
    try {
      handleXEvent(&event);
    } catch (const plat::Exception& e) {
      dropEvent(event, e.message);
    } catch (const std::exception& e) {
      dropEvent(event, e.what());
    }
  }
  return XEventsQueued(dpy, QueuedAlready) > 0 || !shedChanges.empty();
}

} // namespace

bool eventQueueFull() {
  return XQLength(dpy) >= maxQueuedEvents;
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

void handleXEvent(XEvent* event) {
  if (debugEvents.getValue())
    printEvent(*event);

  if (event->type == MappingNotify) {
    XRefreshKeyboardMapping(&event->xmapping);
    if (event->xmapping.request == MappingPointer) {
      int n = XGetPointerMapping(dpy, buttonMap, 8);
      numButtons = n < 8 ? n : 8;
    }
  }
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
  if (mask & PropertyChangeMask)
    filterRootProperties();
  return XSelectInput(dpy, rootWindow, mask);
}

void weighRootProperty(Atom property) {
  if (std::find(weighedRootProperties.begin(), weighedRootProperties.end(), property) ==
      weighedRootProperties.end())
    weighedRootProperties.push_back(property);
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
