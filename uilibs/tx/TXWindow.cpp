/*
 * Ties X window ids to TXWindow objects and carries events from the dispatch to them. createWindow
 * enters an object in windowMap; handleEvent then updates the object's size, mapped and focus
 * state, calls the virtual hooks, and afterwards offers the event to the handlers, newest first.
 * Grabs are shared through grabWindows: setGrab works out the holder before and after its change
 * and talks to the server only when the holder differs. The destructor gives back what the window
 * holds in these shared lists before the X window is destroyed, so no list keeps a pointer to a
 * dead object.
 */
#include "uilibs/tx/TXWindow.h"

#include <X11/Xatom.h>

#include <algorithm>

#include "base/plat/Assertion.h"
#include "base/plat/ConfigParameter.h"
#include "base/plat/LogSrc.h"
#include "uilibs/tx/TXUtil.h"
#include "uilibs/tx/XDisplay.h"
#include "uilibs/tx/XEventDispatch.h"

namespace tx {

std::map<Window, TXWindow*> windowMap;
std::list<TXWindow*> grabWindows;
std::vector<TXWindow*> modalWindows;

namespace {

plat::LogSrc vlog("TXWindow");
plat::BoolParameter noGrab("_NoGrab", "", false);

template <typename List>
void removeAll(List& list, const typename List::value_type& value) {
  // std::remove only shifts the kept entries forward; erase then cuts the tail. Duplicates go too,
  // which matters for modalWindows, where makeModal appends without looking for an earlier entry.
  list.erase(std::remove(list.begin(), list.end(), value), list.end());
}

// The newest mapped window of grabWindows with the flag set.
TXWindow* grabWindow(bool TXWindow::*flag) {
  for (auto it = grabWindows.rbegin(); it != grabWindows.rend(); ++it) {
    if ((*it)->isMapped() && (*it)->*flag)
      return *it;
  }
  return nullptr;
}

} // namespace

TXWindow* pointerGrabWindow() {
  return grabWindow(&TXWindow::grabPointer);
}

TXWindow* keyboardGrabWindow() {
  return grabWindow(&TXWindow::grabKeyboard);
}

TXWindow::TXWindow(int width, int height, TXWindow* parent, int borderWidth,
                   bool overrideRedirect_, bool createNow)
    : width_(width), height_(height), overrideRedirect(overrideRedirect_) {
  if (createNow)
    // Depth and visual those of the parent.
    createWindow(parent, borderWidth, defaultBgPixel, colormap, CopyFromParent, nullptr);
}

void TXWindow::createWindow(TXWindow* parent, int borderWidth, unsigned long background,
                            Colormap cmap, int depth, Visual* visual) {
  PLAT_ASSERT(!win_);
  XSetWindowAttributes attrs;
  attrs.background_pixel = background;
  // A border pixel has to be given: the default copies the parent's border, which X refuses with
  // BadMatch when the depth differs from the parent's.
  attrs.border_pixel = 0;
  attrs.override_redirect = overrideRedirect;
  attrs.colormap = cmap;
  win_ = XCreateWindow(dpy, parent ? parent->win_ : rootWindow, 0, 0, unsigned(width_),
                       unsigned(height_), unsigned(borderWidth), depth, CopyFromParent, visual,
                       CWBackPixel | CWBorderPixel | CWOverrideRedirect | CWColormap, &attrs);
  if (parent) {
    XMapWindow(dpy, win_);
    mapped = true;
  }
  // Or-ed in, so bits put into eventMask before the X window existed are selected as well.
  eventMask |= FocusChangeMask | PropertyChangeMask;
  XSelectInput(dpy, win_, eventMask);
  windowMap[win_] = this;
}

TXWindow::~TXWindow() {
  if (win_) {
    // Asking for no grab takes the window out of grabWindows and passes a grab it held to the next
    // older mapped requester. This has to come before XDestroyWindow, while win_ is still valid.
    setGrab(false, false, None, true);
    windowMap.erase(win_);
    removeAll(modalWindows, this);
    for (const auto& owned : ownedSelections)
      forgetSelection(owned.first);
    for (Atom selection : weighedClears)
      weighEvents({SelectionClear, win_, selection}, false);
    drainIncrFrom(0);
    XDestroyWindow(dpy, win_);
  }
}

void TXWindow::addEventHandler(TXEventHandler* handler, bool add) {
  removeAll(handlers, handler);
  // A handler removed while an event is being dispatched must not be called any more, so it also
  // leaves the list of those still waiting for that event.
  removeAll(handlerDispatch, handler);
  if (add)
    handlers.push_back(handler);
}

void TXWindow::handleEvent(XEvent* event) {
  if (isDeleteWindowMessage(*event) && deleteWindowCallback) {
    // Returning at once means no member is touched after the callback, and neither the hooks nor
    // the handlers see the close request.
    deleteWindowCallback->deleteWindow(this);
    return;
  }
  switch (event->type) {
  case FocusIn:
  case FocusOut:
    hasFocus = event->type == FocusIn;
    focusChanged();
    break;
  case MapNotify:
  case UnmapNotify:
    if (event->xmap.window == win_) {
      mapped = event->type == MapNotify;
      mapStateChanged();
    }
    break;
  case ConfigureNotify:
    // With 120x60 and then 200x80 queued behind this event, the loop leaves 200x80 in event, so
    // there is one resized() call and the handlers below see the newest size too. configure() also
    // runs for a mere move.
    if (event->xconfigure.window == win_) {
      // Only the newest size counts.
      while (XCheckTypedWindowEvent(dpy, win_, ConfigureNotify, event)) {
      }
      int oldWidth = width_, oldHeight = height_;
      width_ = event->xconfigure.width;
      height_ = event->xconfigure.height;
      configure();
      if (width_ != oldWidth || height_ != oldHeight)
        resized();
    }
    break;
  case PropertyNotify:
    drainIncr(event->xproperty);
    break;
  case SelectionClear:
    // Erased before selectionLost runs, so ownsSelection already answers false inside that hook.
    ownedSelections.erase(event->xselectionclear.selection);
    // Another window of the process may have taken it meanwhile.
    forgetSelection(event->xselectionclear.selection);
    selectionLost(event->xselectionclear.selection);
    break;
  case SelectionRequest:
    handleSelectionRequest(event->xselectionrequest);
    break;
  case SelectionNotify:
    handleSelectionNotify(&event->xselection);
    break;
  case ClientMessage:
    // An unmapped window is skipped because X refuses to focus a window that is not viewable.
    if (event->xclient.message_type == atom_WM_PROTOCOLS() &&
        Atom(event->xclient.data.l[0]) == atom_WM_TAKE_FOCUS() && mapped)
      takeFocus(Time(event->xclient.data.l[1]));
    break;
  }

  handlerDispatch = handlers;
  while (!handlerDispatch.empty()) {
    TXEventHandler* handler = handlerDispatch.back();
    handlerDispatch.pop_back();
    if (handler->handleEvent(event))
      break;
  }
}

void TXWindow::setGrab(bool grabPointer_, bool grabKeyboard_, Cursor cursor,
                       bool keyboardOwnerEvents_) {
  // Example: A holds the pointer and a mapped B asks for it. p0 is A and p1 is B, so the grab
  // moves to B; when B later gives up, p0 is B and p1 is A, which gets it back without asking
  // again.
  TXWindow* p0 = pointerGrabWindow();
  TXWindow* k0 = keyboardGrabWindow();
  grabWindows.remove(this);
  grabPointer = grabPointer_;
  grabKeyboard = grabKeyboard_;
  grabCursor = cursor;
  keyboardOwnerEvents = keyboardOwnerEvents_;
  if (grabPointer || grabKeyboard)
    grabWindows.push_back(this);
  TXWindow* p1 = pointerGrabWindow();
  TXWindow* k1 = keyboardGrabWindow();

  if (p1 != p0) {
    if (p0)
      XUngrabPointer(dpy, CurrentTime);
    // With _NoGrab set, the list and flags are still kept up, but the server is not asked to grab.
    if (p1 && !noGrab.getValue()) {
      int result = XGrabPointer(dpy, p1->win_, True,
                                ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                                GrabModeAsync, GrabModeAsync, None, p1->grabCursor, CurrentTime);
      if (result != GrabSuccess)
        vlog.error("XGrabPointer failed: %d", result);
    }
  }
  if (k1 != k0) {
    if (k0)
      XUngrabKeyboard(dpy, CurrentTime);
    if (k1 && !noGrab.getValue()) {
      int result = XGrabKeyboard(dpy, k1->win_, k1->keyboardOwnerEvents, GrabModeAsync,
                                 GrabModeAsync, CurrentTime);
      if (result != GrabSuccess)
        vlog.error("XGrabKeyboard failed: %d", result);
    }
  }
}

void TXWindow::map() {
  XMapWindow(dpy, win_);
  // Set without waiting for MapNotify, so a setGrab call straight after map() already counts this
  // window as a possible holder.
  mapped = true;
}

void TXWindow::unmap() {
  XUnmapWindow(dpy, win_);
  removeAll(modalWindows, this);
  if (toplevel && !overrideRedirect) {
    // The ICCCM withdrawal: tell the window manager the window is gone.
    XEvent event{};
    event.xunmap.type = UnmapNotify;
    event.xunmap.event = rootWindow;
    event.xunmap.window = win_;
    event.xunmap.from_configure = False;
    XSendEvent(dpy, rootWindow, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    // Waits until the server has handled the unmap and the message, so a map request that follows,
    // as in deiconify, comes after the withdrawal.
    XSync(dpy, False);
  }
  mapped = false;
}

void TXWindow::makeModal() {
  // unmap and the destructor take the window out again, which makes the entry before it the modal
  // window.
  modalWindows.push_back(this);
}

const std::vector<Atom>& sessionProperties() {
  static const std::vector<Atom> atoms{atom_NET_SUPPORTED(), atom_NET_SUPPORTING_WM_CHECK(),
                                       atom_MIT_PRIORITY_COLORS(), atom_MOTIF_WM_INFO(),
                                       XA_RESOURCE_MANAGER};
  return atoms;
}

bool isSessionPropertyChange(const XEvent& event) {
  if (event.type != PropertyNotify || event.xproperty.window != rootWindow)
    return false;
  const std::vector<Atom>& atoms = sessionProperties();
  return std::find(atoms.begin(), atoms.end(), event.xproperty.atom) != atoms.end();
}

} // namespace tx
