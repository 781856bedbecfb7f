// The one road of every X event: global handlers, then the root window's handlers, then the
// toolkit window the event belongs to (with pointer and keyboard grabs and a modal window).
#pragma once

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <cstdint>

namespace tx {

class TXWindow;

// Offered X events; true means consumed, which only a window's own handler list heeds.
class TXEventHandler {
public:
  virtual bool handleEvent(XEvent* event) = 0;
  virtual ~TXEventHandler() = default;
};

// Called once per window by enumWindows; false stops the walk.
class EnumWindowsCallback {
public:
  virtual bool window(Window w) = 0;
  virtual ~EnumWindowsCallback() = default;
};

// Keeps cutBufferTime: the time of the last change of cut buffer 0 on the root.
class CutBufferEventHandler : public TXEventHandler {
public:
  bool handleEvent(XEvent* event) override;
};
// Registered by initDisplay for the life of the process.
extern CutBufferEventHandler cutBufferEventHandler;
extern Time cutBufferTime;

// Most events dispatched by one processXEvents, so that a flood of X events cannot keep the loop
// from its timers and other descriptors; the rest wait for the next pass.
constexpr int maxEventsPerDrain = 256;

// ---- The queue's bound ----
//
// Any client may make events for the agent as fast as it can: change any window's property
// (the agent's own ones included), send any event to any window, switch the cursor or the
// keyboard map, make and destroy windows. Xlib reads the connection to its end whenever it reads
// (in the loop, and in every round trip, which takes in whatever the X server sent before its
// reply), so the queue alone would grow without bound. One rule holds for every event the agent
// may receive, core or extension (the converters an extension library registers later, when it is
// first used, are taken into the rule at the next drain or round trip):
// - While Xlib's queue holds fewer than maxQueuedEvents, an event takes its place in it.
// - While it holds maxQueuedEvents, an event of a kind that a handler weighs (weighEvents) is kept
//   aside, one per kind: the kind's later events replace it, so the latest one wins. Every other
//   event is dropped as Xlib reads it: nothing weighs it.
// - Once a kind has an event kept aside, its later events join that one, queue full or not, so that
//   a kind's events reach the handlers in order.
// - A kept event is offered once the events that were ahead of it in Xlib's queue when its kind
//   began to hold have been handled (a client flooding faster than the agent handles keeps the
//   queue full for good), at the latest once the queue is empty; oldest kind first.
// So reading the connection never grows memory, and what is kept is bounded by the kinds declared
// (never by anything another client names: a client can make any number of atoms and windows).
// Taking events is allocation-free. A handler told by a kept event reads it as "this changed,
// maybe many times since" and looks at the latest state, once.
// Not weighed, so dropped while full: a SelectionRequest (its requestor's wait times out, as with
// an owner that does not answer), and the events of the agent's own windows that nothing declares
// (any client may write their properties).
// Events Xlib converts through cookies (the generic events of XInput 2 and the like) are outside
// the rule: the agent selects none.

// Xlib's queue is kept at about this many events at most: past it the connection's events go
// through the rule above, and work that makes round trips on the event connection waits for the
// queue to drain below it, a second at a time (RoundTripGate).
constexpr int maxQueuedEvents = 4096;
// Whether Xlib's queue holds maxQueuedEvents or more.
bool eventQueueFull();

// Work that makes round trips on the event connection waits for the loop to drain a full queue
// first (each round trip waits behind what the X server holds for the agent), but only so long:
// a flood that the agent cannot keep pace with (on a loaded machine, say) would keep the queue
// full for as long as it lasts. While the queue stays full the work goes on once every
// maxRoundTripDeferMs: its round trips read through the rule above, so memory stays bounded
// either way. One gate per kind of work.
constexpr int maxRoundTripDeferMs = 1000;
class RoundTripGate {
public:
  // Whether the work waits for a later turn: the queue is full, and the work last went on (or
  // first found it full) less than maxRoundTripDeferMs ago.
  bool deferred();

private:
  // When the work first found the queue full or last went on while it was, in ms of the monotonic
  // clock; -1 while it is not full.
  int64_t fullSince = -1;
};

// A kind of event that a handler weighs: its events are kept aside (merged into the latest one)
// rather than dropped while the queue is full.
struct EventKind {
  // An extension's event: its event base plus the event's code.
  int type = 0;
  // The event's window (xany.window); None: any window.
  Window window = None;
  // The event's atom as atomOf gives it; None: any. For core events by default: the property of a
  // PropertyNotify, the selection of SelectionClear, SelectionRequest and SelectionNotify, the
  // message type of a ClientMessage; none for other events.
  Atom atom = None;
  // For an extension's event whose kind names an atom: where the event holds it.
  Atom (*atomOf)(const XEvent& event) = nullptr;
};
// With add, declares the kind (once, however often it is declared); without, takes the
// declaration back (an event already kept aside is still offered). Declare with the narrowest
// window and atom that the handler needs told apart: each kind keeps one event.
void weighEvents(const EventKind& kind, bool add);
// The changes of that root property: weighEvents({PropertyNotify, rootWindow, property}, true).
// Cut buffer 0 is weighed from the start.
void weighRootProperty(Atom property);
// XCheckTypedWindowEvent that also takes the kept event of a kind of that type and window: for
// code that waits for a weighed event of its own window (an answer, a time stamp).
bool checkTypedWindowEvent(Window window, int type, XEvent* event);

// ---- Round trips on the event connection ----
//
// No round trip through Xlib while the X server may hold a backlog for the agent: Xlib on XCB
// waits for a reply by reading everything before it into XCB's own list, one allocation per event,
// before the rule above ever sees them (after the agent was held a few seconds during a flood,
// hundreds of megabytes). Other units make their round trips in one of two ways:
// - Send the request with XCB on xcbConnection() and collect the reply with waitForReply: events
//   that come before it go through the rule meanwhile. Requests sent together and collected after
//   cost one wait.
// - Or call readBacklog() and make the Xlib call at once after it: what the X server held has been
//   read through the rule, and the call takes in what came in one round trip (but all of it when
//   the process is held during that wait). The extension calls with replies do this
//   (extensionBinding.cpp), except the cursor image where XFixes' XCB library is at hand.
//   tx::getWindowProperty, childWindows, getPointerPos and shmGetImage wait over XCB.
// Code that would call XSync(dpy, False) calls syncX().

// The event connection's XCB side.
xcb_connection_t* xcbConnection();
// Waits for the reply to the request with that sequence number (a cookie's) sent on
// xcbConnection(), reading meanwhile through the rule. Returns the reply, or null with *error set
// when the request failed (each malloc'd: the caller frees it). Throws plat::Exception when the
// connection is lost.
void* waitForReply(unsigned int sequence, xcb_generic_error_t** error);
// Gives an error that waitForReply returned to the error handler in force (an error scope's), as
// Xlib does with the errors of its own requests.
void reportXError(xcb_generic_error_t* error);
// XSync(dpy, False) through the rule: every request sent so far has been handled, and their errors
// have gone to the error handler in force.
void syncX();
// A syncX when requests are unanswered; else nothing.
void finishRequests();
// A syncX when requests are unanswered or the X server may hold events for the agent (the
// connection is readable); else nothing. For the start of work that makes round trips through Xlib.
void readBacklog();

// Dispatches the events Xlib has queued or can read now, at most maxEventsPerDrain of them; an
// exception from a handler is logged and drops that event only. Returns whether events are left
// in Xlib's queue or kept aside. The pointer's button map, and Xlib's keyboard mapping where Xlib
// does not follow it through XKEYBOARD's own events, are brought up to date once at the end, on
// the latest MappingNotify of each request: handlers offered a MappingNotify read the new mapping
// after the drain, not while it is offered.
bool processXEvents();
// The same for the events already in Xlib's queue only: no system call, for a loop that reads
// the connection itself when it is readable.
bool processQueuedXEvents();
// Sends the requests Xlib still holds, which reads the connection into Xlib's queue as well;
// with none held, makes no system call (a plain XFlush would still read).
void flushXRequests();
// Sends the requests Xlib still holds without reading the connection: for work that then asks
// the X server over a connection of its own, which should find them done.
void sendXRequests();
// Dispatches one event; it may be changed in place (grab redirection).
void handleXEvent(XEvent* event);
// Takes every event the connection's later reads bring through the rule; called by initDisplay.
void boundEventQueue();

// With add, enters handler with eventMask (or replaces its mask); without, removes it. Then
// selects the union of all masks on the root window; returns XSelectInput's result.
int selectRootEvents(TXEventHandler* handler, bool add, long eventMask);
// With add, appends handler (again, when already there); without, removes every entry of it.
void addGlobalEventHandler(TXEventHandler* handler, bool add);

// Whether the last focus event was a FocusIn.
bool appHasFocus();
// A WM_PROTOCOLS client message asking to delete the window.
bool isDeleteWindowMessage(const XEvent& event);
// Redirects a pointer or key event to another window: coordinates relative to it.
void translateEvent(XEvent* event, TXWindow* to);

} // namespace tx
