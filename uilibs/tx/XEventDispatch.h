// The one road of every X event: global handlers, then the root window's handlers, then the
// toolkit window the event belongs to (with pointer and keyboard grabs and a modal window).
#pragma once

#include <X11/Xlib.h>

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

// Xlib's queue is kept at about this many events at most: past it the connection is not read,
// and work that makes round trips (each of which takes into the queue every event the server
// sent before its reply) waits until the queue has drained below it.
constexpr int maxQueuedEvents = 4096;
// Whether Xlib's queue holds maxQueuedEvents or more.
bool eventQueueFull();

// Dispatches the events Xlib has queued or can read now, at most maxEventsPerDrain of them; an
// exception from a handler is logged and drops that event only. Returns whether events are left
// in Xlib's queue.
bool processXEvents();
// The same for the events already in Xlib's queue only: no system call, for a loop that reads
// the connection itself when it is readable.
bool processQueuedXEvents();
// Sends the requests Xlib still holds, which reads the connection into Xlib's queue as well;
// with none held, makes no system call (a plain XFlush would still read).
void flushXRequests();
// Dispatches one event; it may be changed in place (grab redirection).
void handleXEvent(XEvent* event);

// With add, enters handler with eventMask (or replaces its mask); without, removes it. Then
// selects the union of all masks on the root window; returns XSelectInput's result.
// While Xlib's queue holds maxQueuedEvents, root property changes are dropped as Xlib reads
// them, so that a client changing root properties as fast as it can costs no memory and little
// time: those of the weighed properties (below) are kept aside, one per property with the latest
// change's time, and its later changes join it; they are offered once the queue is empty. At
// other times every change reaches every handler.
int selectRootEvents(TXEventHandler* handler, bool add, long eventMask);
// Lets the changes of that root property reach the root handlers while the queue is full (kept
// aside as said above). Cut buffer 0 is weighed from the start.
void weighRootProperty(Atom property);
// With add, appends handler (again, when already there); without, removes every entry of it.
void addGlobalEventHandler(TXEventHandler* handler, bool add);

// Whether the last focus event was a FocusIn.
bool appHasFocus();
// A WM_PROTOCOLS client message asking to delete the window.
bool isDeleteWindowMessage(const XEvent& event);
// Redirects a pointer or key event to another window: coordinates relative to it.
void translateEvent(XEvent* event, TXWindow* to);

} // namespace tx
