// gtest comes before the X headers, whose None and Bool macros it cannot take.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/plat/AppInfo.h"
#include "testsupport/ToolkitDisplay.h"
#include "uilibs/tx/TXUtil.h"
#include "uilibs/tx/TXWindow.h"

namespace {

Display* client() {
  return testsupport::toolkitDisplay().client();
}

// Accepts any property type and takes the length from nitems. A missing property reads as an empty
// string.
std::string property8(Window w, Atom property) {
  tx::WindowProperty p;
  tx::getWindowProperty(&p, w, property, AnyPropertyType, false);
  return p.data ? std::string(reinterpret_cast<char*>(p.data), p.nitems) : "";
}

// The items are long because Xlib expects that for format 32, whatever the size of long. The
// vector comes by value since the call needs a non-const pointer.
void setRoot32(Atom property, Atom type, std::vector<long> items) {
  XChangeProperty(client(), DefaultRootWindow(client()), property, type, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(items.data()), int(items.size()));
  // The code under test reads through tx::dpy, another connection, so the server must have handled
  // this change first.
  XSync(client(), False);
}

TEST(TXWindowHints, ATopLevelWindowCarriesItsNamesClassProtocolsAndPid) {
  testsupport::toolkitDisplay();
  // Set before setupToplevel, because the default class name is built once per process from the
  // values found at that moment.
  os::AppInfo::company = "Tarnwick";
  os::AppInfo::app = "qivtest";
  // Created with override-redirect on, so that the last check of the test shows setupToplevel
  // switching it off.
  tx::TXWindow window(100, 50, nullptr, 0, true, true);
  window.setupToplevel("Caf\xc3\xa9 \xe2\x82\xac\xc4\x80");
  XSync(tx::dpy, False);

  XClassHint hint;
  ASSERT_TRUE(XGetClassHint(client(), window.win(), &hint));
  EXPECT_STREQ(hint.res_name, "Caf\xc3\xa9 \xe2\x82\xac\xc4\x80");
  EXPECT_STREQ(hint.res_class, "tarnwick-qivtest");
  XFree(hint.res_name);
  XFree(hint.res_class);
  // The two-byte e-acute becomes the single byte e9, the euro sign becomes 80, and the last
  // character, which has no one-byte form, becomes a question mark.
  EXPECT_EQ(property8(window.win(), XA_WM_NAME), "Caf\xe9 \x80?");
  EXPECT_EQ(property8(window.win(), tx::atom_NET_WM_NAME()), "Caf\xc3\xa9 \xe2\x82\xac\xc4\x80");
  unsigned pid = 0;
  ASSERT_TRUE(tx::getProperty32(window.win(), tx::atom_NET_WM_PID(), XA_CARDINAL, &pid));
  EXPECT_EQ(pid, unsigned(getpid()));
  Atom* protocols = nullptr;
  int count = 0;
  ASSERT_TRUE(XGetWMProtocols(client(), window.win(), &protocols, &count));
  // No callback was given, so WM_DELETE_WINDOW must not be offered.
  EXPECT_EQ(std::vector<Atom>(protocols, protocols + count),
            std::vector<Atom>{tx::atom_WM_TAKE_FOCUS()});
  XFree(protocols);
  XWindowAttributes attrs;
  XGetWindowAttributes(client(), window.win(), &attrs);
  EXPECT_FALSE(attrs.override_redirect);
}

TEST(TXWindowHints, AFixedSizeWindowStaysFixedWhenResized) {
  testsupport::toolkitDisplay();
  tx::TXWindow window(100, 50, nullptr, 0, true, true);
  window.setFixedSize(true);
  // Tests two things at once: the width 0 is raised to 1, and the fixed limits, lifted for the
  // resize, return at 1x30 instead of 100x50.
  window.resize(0, 30);
  XSync(tx::dpy, False);
  EXPECT_EQ(window.width(), 1);
  EXPECT_EQ(window.height(), 30);
  XSizeHints hints;
  long supplied;
  ASSERT_TRUE(XGetWMNormalHints(client(), window.win(), &hints, &supplied));
  EXPECT_EQ(hints.flags & (PMinSize | PMaxSize), PMinSize | PMaxSize);
  // One field of the minimum and one of the maximum, each in a different direction, show that both
  // limits followed the new size.
  EXPECT_EQ(hints.min_width, 1);
  EXPECT_EQ(hints.max_height, 30);
  window.setFixedSize(false);
  XSync(tx::dpy, False);
  ASSERT_TRUE(XGetWMNormalHints(client(), window.win(), &hints, &supplied));
  EXPECT_EQ(hints.flags & (PMinSize | PMaxSize), 0);
}

TEST(TXWindowHints, TheWindowManagerIsKnownByItsCheckWindow) {
  testsupport::toolkitDisplay();
  Display* wm = client();
  Window root = DefaultRootWindow(wm);
  int screen = DefaultScreen(tx::dpy);
  rfb::Rect whole(0, 0, DisplayWidth(tx::dpy, screen), DisplayHeight(tx::dpy, screen));
  // These first checks need a display on which no window manager runs and no earlier test has left
  // its properties.
  EXPECT_EQ(tx::wmCheckWindow(), 0u);
  EXPECT_FALSE(tx::wmRunning());
  EXPECT_EQ(tx::workArea(), whole);

  Window check = XCreateSimpleWindow(wm, root, 0, 0, 1, 1, 0, 0, 0);
  setRoot32(tx::atom_NET_SUPPORTING_WM_CHECK(), XA_WINDOW, {long(check)});
  // Not yet naming itself: no window manager.
  EXPECT_EQ(tx::wmCheckWindow(), 0u);
  XChangeProperty(wm, check, tx::atom_NET_SUPPORTING_WM_CHECK(), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&check), 1);
  setRoot32(tx::atom_NET_SUPPORTED(), XA_ATOM, {long(tx::atom_NET_WM_STATE())});
  setRoot32(tx::atom_NET_CURRENT_DESKTOP(), XA_CARDINAL, {1});
  // Two desktops of four items each. The current desktop is 1, so the second group counts, and its
  // width and height are added to x and y: 5 + 100 and 6 + 200.
  setRoot32(tx::atom_NET_WORKAREA(), XA_CARDINAL, {0, 0, 10, 10, 5, 6, 100, 200});
  EXPECT_EQ(tx::wmCheckWindow(), check);
  EXPECT_TRUE(tx::wmRunning());
  EXPECT_TRUE(tx::wmSupports(tx::atom_NET_WM_STATE()));
  EXPECT_FALSE(tx::wmSupports(tx::atom_NET_WM_STATE_HIDDEN()));
  EXPECT_EQ(tx::workArea(), rfb::Rect(5, 6, 105, 206));
  // Too few items for the current desktop: the whole screen.
  setRoot32(tx::atom_NET_CURRENT_DESKTOP(), XA_CARDINAL, {2});
  // Desktop 2 would need 4 * 2 + 4 = 12 items, and the property still holds 8.
  EXPECT_EQ(tx::workArea(), whole);

  // A check window that has gone.
  XDestroyWindow(wm, check);
  // The window must be gone on the server before tx::dpy asks about it. The root property still
  // names it, so the next check follows a stale id.
  XSync(wm, False);
  EXPECT_EQ(tx::wmCheckWindow(), 0u);
  // The root window is shared with the other tests on this display, which would otherwise find
  // traces of a window manager.
  for (Atom a : {tx::atom_NET_SUPPORTING_WM_CHECK(), tx::atom_NET_SUPPORTED(),
                 tx::atom_NET_CURRENT_DESKTOP(), tx::atom_NET_WORKAREA()})
    XDeleteProperty(wm, root, a);
  XSync(wm, False);
}

TEST(TXWindowHints, HiddenStateFromEitherProperty) {
  testsupport::toolkitDisplay();
  tx::TXWindow window(1, 1, nullptr, 0, true, true);
  bool hidden = false;
  // Neither property exists yet, so the state is unknown and the call reports failure.
  EXPECT_FALSE(tx::getHiddenState(&window, &hidden));
  long iconic[2] = {IconicState, 0};
  XChangeProperty(client(), window.win(), tx::atom_WM_STATE(), tx::atom_WM_STATE(), 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(iconic), 2);
  XSync(client(), False);
  EXPECT_TRUE(tx::getHiddenState(&window, &hidden));
  EXPECT_TRUE(hidden);
  // _NET_WM_STATE comes first.
  long states[1] = {long(tx::atom_NET_WM_STATE_ABOVE())};
  XChangeProperty(client(), window.win(), tx::atom_NET_WM_STATE(), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(states), 1);
  XSync(client(), False);
  // WM_STATE still says iconic here, but the list holds only the "above" atom, so the answer
  // changes to not hidden.
  EXPECT_TRUE(tx::getHiddenState(&window, &hidden));
  EXPECT_FALSE(hidden);
}

} // namespace
