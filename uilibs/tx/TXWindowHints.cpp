// The window-manager side of TXWindow: ICCCM hints and properties, EWMH requests, and what the
// running window manager says about itself and the desktop.

#include <X11/Xatom.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "base/plat/AppInfo.h"
#include "base/plat/utf8.h"
#include "uilibs/tx/ErrorCatcher.h"
#include "uilibs/tx/TXUtil.h"
#include "uilibs/tx/TXWindow.h"
#include "uilibs/tx/XDisplay.h"

namespace tx {

namespace {

// "<company>-<application>", the company lower-cased; built on first need.
const char* defaultClassName() {
  // Built once and kept for the life of the process, so the returned pointer stays valid, but
  // AppInfo must be filled in before the first call: later changes do not reach the class name.
  // The lambda takes unsigned char because tolower is undefined for negative char values.
  static std::string name = [] {
    std::string company = os::AppInfo::getCompany(true);
    std::transform(company.begin(), company.end(), company.begin(),
                   [](unsigned char c) { return char(tolower(c)); });
    return company + "-" + os::AppInfo::getApp(true);
  }();
  return name.c_str();
}

// Icon data for _NET_WM_ICON; nothing sets it.
const unsigned long* iconData = nullptr;
int iconDataCount = 0;

// Changes the window's WM hints through fn; nothing when the window has none.
template <typename Fn>
void changeWMHints(Window w, Fn fn) {
  // Reads, changes and writes back the whole structure, so hints that fn leaves alone survive.
  // Xlib allocates the copy, hence the XFree. setupToplevel writes the first set of hints, so the
  // setters built on this come after it.
  XWMHints* hints = XGetWMHints(dpy, w);
  if (!hints)
    return;
  fn(*hints);
  XSetWMHints(dpy, w, hints);
  XFree(hints);
}

void setInitialStateHint(Window w, int state) {
  changeWMHints(w, [state](XWMHints& hints) {
    hints.flags |= StateHint;
    hints.initial_state = state;
  });
}

// Both sizes non-zero set the limit's flag and values; otherwise the flag is cleared.
void setSizeLimit(XSizeHints* hints, long flag, int* width, int* height, int w, int h) {
  // setMaxSize(800, 0) therefore lifts the limit altogether instead of limiting the width alone.
  // The old numbers stay in the structure but mean nothing without the flag.
  if (w && h) {
    hints->flags |= flag;
    *width = w;
    *height = h;
  } else {
    hints->flags &= ~flag;
  }
}

} // namespace

void TXWindow::setupToplevel(const char* name, TXDeleteWindowCallback* callback,
                             const char* className) {
  toplevel = true;
  // A window manager leaves override-redirect windows alone, so the attribute has to go before
  // this can be a managed window. Clearing it also makes unmap send the withdrawal message.
  if (overrideRedirect)
    setOverrideRedirect(false);
  XWMHints wmHints{};
  wmHints.flags = InputHint | StateHint;
  wmHints.input = True;
  wmHints.initial_state = NormalState;
  XClassHint classHint;
  classHint.res_name = const_cast<char*>(name);
  classHint.res_class = const_cast<char*>(className ? className : defaultClassName());
  // The names are passed as null because setName writes them just below. sizeHints goes along, so
  // limits set before this call are published too. The const_casts above only satisfy the
  // non-const fields of XClassHint.
  XSetWMProperties(dpy, win_, nullptr, nullptr, nullptr, 0, &sizeHints, &wmHints, &classHint);
  setName(name);
  // WM_DELETE_WINDOW stands last so that a count of 1 leaves it out when there is no callback.
  Atom protocols[2] = {atom_WM_TAKE_FOCUS(), atom_WM_DELETE_WINDOW()};
  XSetWMProtocols(dpy, win_, protocols, callback ? 2 : 1);
  deleteWindowCallback = callback;
  // Brings the MapNotify, UnmapNotify and ConfigureNotify events from which handleEvent keeps
  // mapped and the size up to date.
  addEventMask(StructureNotifyMask);
  // Xlib takes format 32 data as an array of long, even where long has 64 bits; a pointer to a
  // pid_t would be read past its end there.
  long pid = long(getpid());
  XChangeProperty(dpy, win_, atom_NET_WM_PID(), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  if (iconData)
    XChangeProperty(dpy, win_, atom_NET_WM_ICON(), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(iconData), iconDataCount);
}

void TXWindow::setName(const char* name) {
  int len = 0;
  plat::String latin1 = plat::utf8ToLatin1(name, -1, &len);
  XStoreName(dpy, win_, latin1.buf ? latin1.buf : "");
  XSetIconName(dpy, win_, name);
  int n = int(strlen(name));
  // These carry the full UTF-8 text without its NUL, so characters that Latin-1 lacks are kept
  // here although WM_NAME cannot show them.
  for (Atom property : {atom_NET_WM_NAME(), atom_NET_WM_ICON_NAME()})
    XChangeProperty(dpy, win_, property, atom_UTF8_STRING(), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(name), n);
}

void TXWindow::setMaxSize(int w, int h) {
  setSizeLimit(&sizeHints, PMaxSize, &sizeHints.max_width, &sizeHints.max_height, w, h);
  XSetWMNormalHints(dpy, win_, &sizeHints);
}

void TXWindow::setMinSize(int w, int h) {
  setSizeLimit(&sizeHints, PMinSize, &sizeHints.min_width, &sizeHints.min_height, w, h);
  XSetWMNormalHints(dpy, win_, &sizeHints);
}

void TXWindow::setFixedSize(bool on) {
  fixedSize = on;
  if (on) {
    // Equal minimum and maximum sizes tell the window manager that the window cannot be resized.
    // They share the fields of setMinSize and setMaxSize, so limits set through those are
    // overwritten, and switching off drops both limits.
    sizeHints.flags |= PMinSize | PMaxSize;
    sizeHints.min_width = sizeHints.max_width = width_;
    sizeHints.min_height = sizeHints.max_height = height_;
  } else {
    sizeHints.flags &= ~(PMinSize | PMaxSize);
  }
  XSetWMNormalHints(dpy, win_, &sizeHints);
}

void TXWindow::setPosition(int x, int y, bool move) {
  // USPosition marks the position as chosen by the user, which asks the window manager to keep it
  // instead of placing the window itself.
  sizeHints.flags |= USPosition;
  sizeHints.x = x;
  sizeHints.y = y;
  XSetWMNormalHints(dpy, win_, &sizeHints);
  if (move)
    XMoveWindow(dpy, win_, x, y);
}

void TXWindow::centreOnScreen() {
  int screen = DefaultScreen(dpy);
  // The constants move the window 5 pixels left and 15 up from the exact centre: a 400x300 window
  // on a 1920x1080 screen goes to (755, 375).
  setPosition((DisplayWidth(dpy, screen) - width_ - 10) / 2,
              (DisplayHeight(dpy, screen) - height_ - 30) / 2, true);
}

void TXWindow::setTransientFor(Window w) {
  if (w == transientFor)
    return;
  transientFor = w;
  if (w)
    XSetTransientForHint(dpy, win_, w);
  else
    XDeleteProperty(dpy, win_, XA_WM_TRANSIENT_FOR);
}

void TXWindow::setOverrideRedirect(bool on) {
  overrideRedirect = on;
  XSetWindowAttributes attrs;
  attrs.override_redirect = on;
  // X looks at this attribute when a window is mapped, so a window already on the screen is not
  // handed over to, or taken from, the window manager until it is mapped again.
  XChangeWindowAttributes(dpy, win_, CWOverrideRedirect, &attrs);
}

void TXWindow::raiseAndActivate() {
  XRaiseWindow(dpy, win_);
  // Raising only restacks the window; activation is a request that the window manager may turn
  // down.
  sendRootClientMessage(win_, atom_NET_ACTIVE_WINDOW(), 1, 0, 0, 0, 0);
}

Window activeWindow() {
  unsigned w = 0;
  return getProperty32(rootWindow, atom_NET_ACTIVE_WINDOW(), XA_WINDOW, &w) ? Window(w) : 0;
}

void TXWindow::setInputFocus(Time time) {
  if (!mapped)
    return;
  // mapped does not prove that the window is viewable, for instance under an unmapped parent, and
  // XSetInputFocus then raises BadMatch; the call therefore runs inside an error scope.
  ErrorCatcher scope(100);
  XSetInputFocus(dpy, win_, RevertToParent, time);
}

void TXWindow::setUrgent(bool on) {
  changeWMHints(win_, [on](XWMHints& hints) {
    if (on)
      hints.flags |= XUrgencyHint;
    else
      hints.flags &= ~XUrgencyHint;
  });
}

void TXWindow::addEventMask(long mask) {
  // XSelectInput replaces this client's whole mask for the window, so the accumulated mask is
  // sent, not just the new bits.
  eventMask |= mask;
  XSelectInput(dpy, win_, eventMask);
}

void TXWindow::removeEventMask(long mask) {
  eventMask &= ~mask;
  XSelectInput(dpy, win_, eventMask);
}

void TXWindow::iconify() {
  // The state of a mapped window belongs to the window manager, which has to be asked. For an
  // unmapped one the initial state hint is enough: it must be set before the map request, which
  // then brings the window up as an icon.
  if (mapped) {
    sendRootClientMessage(win_, atom_WM_CHANGE_STATE(), IconicState, 0, 0, 0, 0);
    return;
  }
  setInitialStateHint(win_, IconicState);
  XMapWindow(dpy, win_);
  mapped = true;
}

void TXWindow::deiconify() {
  // The initial state counts only when a window leaves the withdrawn state, hence the unmap first.
  // That also takes the window out of modalWindows, so a modal window needs makeModal again.
  unmap();
  setInitialStateHint(win_, NormalState);
  XMapWindow(dpy, win_);
  mapped = true;
}

void TXWindow::resize(int w, int h) {
  // Brings size changes already on their way into the queue, so that the comparison below uses the
  // real size. If width_ said 100 while a change to 120 was queued, resize to 100 would otherwise
  // look like nothing to do. Taking the events out also keeps an old size from overwriting the new
  // one later.
  XSync(dpy, False);
  XEvent event;
  bool queued = false;
  while (XCheckTypedWindowEvent(dpy, win_, ConfigureNotify, &event))
    queued = true;
  if (queued) {
    width_ = event.xconfigure.width;
    height_ = event.xconfigure.height;
  }
  // X rejects a width or height of 0 with BadValue.
  w = std::max(w, 1);
  h = std::max(h, 1);
  if (w == width_ && h == height_)
    return;
  // The equal limits of a fixed window would stand against the new size, so they are lifted for
  // the request. setFixedSize(true) puts them back at the end, after width_ and height_ have
  // changed, because it takes the limits from those two.
  if (fixedSize) {
    sizeHints.flags &= ~(PMinSize | PMaxSize);
    XSetWMNormalHints(dpy, win_, &sizeHints);
  }
  XResizeWindow(dpy, win_, unsigned(w), unsigned(h));
  width_ = w;
  height_ = h;
  resized();
  if (fixedSize)
    setFixedSize(true);
}

void TXWindow::setGeometry(const char* geometry, rfb::Rect defaultRect) {
  char defaults[64];
  snprintf(defaults, sizeof defaults, "%dx%d+%d+%d", defaultRect.width(), defaultRect.height(),
           defaultRect.x1, defaultRect.y1);
  int x = 0, y = 0, w = 0, h = 0, gravity = 0;
  // Parts missing from geometry come from defaults, and sizeHints can limit the size. Offsets from
  // the right or bottom are turned into a position and a gravity: "-0-0" with a 100x200 default on
  // a 1920x1080 screen gives (1820, 880) and SouthEastGravity.
  XWMGeometry(dpy, DefaultScreen(dpy), geometry && *geometry ? geometry : nullptr, defaults, 0,
              &sizeHints, &x, &y, &w, &h, &gravity);
  sizeHints.flags |= USPosition | PWinGravity;
  sizeHints.x = x;
  sizeHints.y = y;
  sizeHints.win_gravity = gravity;
  XSetWMNormalHints(dpy, win_, &sizeHints);
  XMoveWindow(dpy, win_, x, y);
  resize(w, h);
}

void TXWindow::setBorderWidth(int w) {
  XWindowChanges changes;
  changes.border_width = w;
  XConfigureWindow(dpy, win_, CWBorderWidth, &changes);
}

void TXWindow::setInitialState(bool iconic) {
  setInitialStateHint(win_, iconic ? IconicState : NormalState);
}

void TXWindow::setInputHint(bool input) {
  changeWMHints(win_, [input](XWMHints& hints) {
    hints.flags |= InputHint;
    hints.input = input;
  });
}

void TXWindow::drawBevel(GC gc, int x, int y, int w, int h, int bevel, unsigned long face,
                         unsigned long light, unsigned long dark) {
  // A bevel that leaves no inside must skip the fill, since a negative size cast to unsigned would
  // become huge. With w 10 and bevel 2 the face is 6 wide.
  if (w - 2 * bevel > 0 && h - 2 * bevel > 0) {
    XSetForeground(dpy, gc, face);
    XFillRectangle(dpy, win_, gc, x + bevel, y + bevel, unsigned(w - 2 * bevel),
                   unsigned(h - 2 * bevel));
  }
  XSetForeground(dpy, gc, light);
  XFillRectangle(dpy, win_, gc, x, y, unsigned(w), unsigned(bevel));
  XFillRectangle(dpy, win_, gc, x, y, unsigned(bevel), unsigned(h));
  XSetForeground(dpy, gc, dark);
  // Row by row, one pixel shorter each, so the corners are cut diagonally.
  for (int i = 0; i < bevel; ++i) {
    // Drawn over the light bars, so the order matters: for i = 1 the bottom line starts at x + 1,
    // one row higher, and leaves the light pixel at x standing.
    XDrawLine(dpy, win_, gc, x + i, y + h - 1 - i, x + w - 1, y + h - 1 - i);
    XDrawLine(dpy, win_, gc, x + w - 1 - i, y + i, x + w - 1 - i, y + h - 1);
  }
}

void TXWindow::setWMState(int action, Atom first, Atom second) {
  // A request made while unmapped is dropped, not kept for later, so the caller has to repeat it
  // once the window is mapped.
  if (mapped)
    sendRootClientMessage(win_, atom_NET_WM_STATE(), action, long(first), long(second), 0, 0);
}

void TXWindow::setMotifHints(const long hints[5]) {
  XChangeProperty(dpy, win_, atom_MOTIF_WM_HINTS(), atom_MOTIF_WM_HINTS(), 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(hints), 5);
}

bool getHiddenState(TXWindow* window, bool* hidden) {
  WindowProperty state;
  getWindowProperty(&state, window->win(), atom_NET_WM_STATE(), XA_ATOM, false);
  // When this property can be read it decides alone: a list without the hidden atom means visible,
  // whatever WM_STATE says. Format 32 items arrive as unsigned long, hence the cast.
  if (state.ok && state.format == 32) {
    auto* atoms = reinterpret_cast<unsigned long*>(state.data);
    *hidden = std::find(atoms, atoms + state.nitems, atom_NET_WM_STATE_HIDDEN()) !=
              atoms + state.nitems;
    return true;
  }
  // Any state other than NormalState counts as hidden, the withdrawn one included. When this read
  // fails too, *hidden is left as the caller set it.
  unsigned wmState = 0;
  if (!getProperty32(window->win(), atom_WM_STATE(), atom_WM_STATE(), &wmState))
    return false;
  *hidden = wmState != NormalState;
  return true;
}

Window wmCheckWindow() {
  unsigned check = 0;
  // The root property can outlive the window manager that set it, and its window id may be gone or
  // in use for something else. Only a window whose own property names itself is accepted.
  if (!getProperty32(rootWindow, atom_NET_SUPPORTING_WM_CHECK(), XA_WINDOW, &check))
    return 0;
  unsigned self = 0;
  // getProperty32 reads inside an X error scope: the window may be gone.
  if (!getProperty32(check, atom_NET_SUPPORTING_WM_CHECK(), XA_WINDOW, &self) || self != check)
    return 0;
  return check;
}

bool wmRunning() {
  if (wmCheckWindow())
    return true;
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(dpy, rootWindow, &attrs))
    return false;
  // all_event_masks joins the selections of all clients. X lets one client at a time redirect the
  // root's substructure, and window managers do so, which finds those without a check window.
  return (attrs.all_event_masks & SubstructureRedirectMask) != 0;
}

bool wmSupports(Atom atom) {
  // The list of supported atoms may be left over from a window manager that has ended, so it is
  // not consulted without a live check window.
  if (!wmCheckWindow())
    return false;
  WindowProperty supported;
  getWindowProperty(&supported, rootWindow, atom_NET_SUPPORTED(), XA_ATOM, false);
  if (!supported.ok || supported.format != 32)
    return false;
  auto* atoms = reinterpret_cast<unsigned long*>(supported.data);
  return std::find(atoms, atoms + supported.nitems, atom) != atoms + supported.nitems;
}

rfb::Rect workArea() {
  unsigned desktop = 0;
  getProperty32(rootWindow, atom_NET_CURRENT_DESKTOP(), XA_CARDINAL, &desktop);
  WindowProperty area;
  getWindowProperty(&area, rootWindow, atom_NET_WORKAREA(), XA_CARDINAL, false);
  // Each desktop has four items: x, y, width and height. Desktop 1 starts at item 4 and needs 8
  // items in all; 5, 6, 100, 200 there becomes Rect(5, 6, 105, 206), since Rect takes corners.
  if (area.ok && area.format == 32 && area.nitems >= 4ul * desktop + 4) {
    auto* items = reinterpret_cast<unsigned long*>(area.data) + 4ul * desktop;
    int x = int(items[0]), y = int(items[1]), w = int(items[2]), h = int(items[3]);
    return rfb::Rect(x, y, x + w, y + h);
  }
  int screen = DefaultScreen(dpy);
  return rfb::Rect(0, 0, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen));
}

} // namespace tx
