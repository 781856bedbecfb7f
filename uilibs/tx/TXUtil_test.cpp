// gtest comes before the X headers, whose None and Bool macros it cannot take.
#include <gtest/gtest.h>

#include "uilibs/tx/TXUtil.h"

#include <X11/Xatom.h>
#include <sys/shm.h>

#include <functional>
#include <string>
#include <vector>

#include "base/plat/unix/SharedMemSysV.h"
#include "testsupport/AppTempDir.h"
#include "testsupport/LogCapture.h"
#include "testsupport/ToolkitDisplay.h"
#include "uilibs/tx/ErrorCatcher.h"
#include "uilibs/tx/TXWindow.h"
#include "uilibs/tx/XEventDispatch.h"

namespace {

// A connection separate from tx::dpy, used to play another client. The server keeps no order
// between requests of two connections, so the tests call XSync on one before they rely on its
// effect through the other.
Display* client() {
  return testsupport::toolkitDisplay().client();
}

// A window of the test's own client, destroyed with the object.
struct ClientWindow {
  // Parent 0 means the root. The sync makes the window exist on the server before the toolkit's
  // connection names it.
  explicit ClientWindow(Window parent = 0, bool mapped = false) {
    Display* c = client();
    w = XCreateSimpleWindow(c, parent ? parent : DefaultRootWindow(c), 0, 0, 10, 10, 0, 0, 0);
    if (mapped)
      XMapWindow(c, w);
    XSync(c, False);
  }
  // Destroying a window destroys its subwindows too. Locals go in reverse order, so a child
  // declared after its parent is destroyed first and its id is still valid here.
  ~ClientWindow() {
    XDestroyWindow(client(), w);
    XSync(client(), False);
  }
  // A copy would destroy the same window twice.
  ClientWindow(const ClientWindow&) = delete;
  ClientWindow& operator=(const ClientWindow&) = delete;
  Window w;
};

TEST(TXUtil, EachAtomIsInternedOnceUnderItsName) {
  testsupport::toolkitDisplay();
  struct Case {
    Atom (*accessor)();
    const char* name;
  };
  const Case cases[] = {
      {tx::atom_WM_PROTOCOLS, "WM_PROTOCOLS"},
      {tx::atom_WM_DELETE_WINDOW, "WM_DELETE_WINDOW"},
      {tx::atom_WM_TAKE_FOCUS, "WM_TAKE_FOCUS"},
      {tx::atom_WM_CHANGE_STATE, "WM_CHANGE_STATE"},
      {tx::atom_WM_STATE, "WM_STATE"},
      {tx::atom_TIMESTAMP, "TIMESTAMP"},
      {tx::atom_TARGETS, "TARGETS"},
      {tx::atom_SELECTION_STRING, "SELECTION_STRING"},
      {tx::atom_CLIPBOARD, "CLIPBOARD"},
      {tx::atom_INCR, "INCR"},
      {tx::atom_UTF8_STRING, "UTF8_STRING"},
      {tx::atom_NET_WM_NAME, "_NET_WM_NAME"},
      {tx::atom_NET_WM_ICON, "_NET_WM_ICON"},
      {tx::atom_NET_WM_ICON_NAME, "_NET_WM_ICON_NAME"},
      {tx::atom_NET_WM_PID, "_NET_WM_PID"},
      {tx::atom_NET_WM_STATE, "_NET_WM_STATE"},
      {tx::atom_NET_WM_STATE_ABOVE, "_NET_WM_STATE_ABOVE"},
      {tx::atom_NET_WM_STATE_HIDDEN, "_NET_WM_STATE_HIDDEN"},
      {tx::atom_NET_WM_STATE_FULLSCREEN, "_NET_WM_STATE_FULLSCREEN"},
      {tx::atom_NET_WM_MOVERESIZE, "_NET_WM_MOVERESIZE"},
      {tx::atom_NET_ACTIVE_WINDOW, "_NET_ACTIVE_WINDOW"},
      {tx::atom_NET_CURRENT_DESKTOP, "_NET_CURRENT_DESKTOP"},
      {tx::atom_NET_SUPPORTING_WM_CHECK, "_NET_SUPPORTING_WM_CHECK"},
      {tx::atom_NET_SUPPORTED, "_NET_SUPPORTED"},
      {tx::atom_NET_WORKAREA, "_NET_WORKAREA"},
      {tx::atom_MOTIF_WM_HINTS, "_MOTIF_WM_HINTS"},
      {tx::atom_MIT_PRIORITY_COLORS, "_MIT_PRIORITY_COLORS"},
      {tx::atom_MOTIF_WM_INFO, "_MOTIF_WM_INFO"},
  };
  for (const Case& c : cases) {
    Atom atom = c.accessor();
    // NextRequest is the serial number the next request will get; if it has not moved after a
    // call, that call sent nothing.
    unsigned long requests = NextRequest(tx::dpy);
    EXPECT_EQ(c.accessor(), atom);
    EXPECT_EQ(NextRequest(tx::dpy), requests) << c.name;
    // True asks for an existing atom only, so this would give None had the accessor not created
    // the name on the server.
    EXPECT_EQ(atom, XInternAtom(client(), c.name, True)) << c.name;

    const char* name = tx::atomName(atom);
    EXPECT_STREQ(name, c.name);
    requests = NextRequest(tx::dpy);
    // Compares pointers, not text: the second call must return the very string that was cached.
    EXPECT_EQ(tx::atomName(atom), name);
    EXPECT_EQ(NextRequest(tx::dpy), requests) << c.name;
  }
}

TEST(TXUtil, ServerTimeTakesOnlyItsOwnEvent) {
  testsupport::toolkitDisplay();
  // True discards the events already queued, so the count at the end starts from nothing.
  XSync(tx::dpy, True);
  // Events of another window, queued before and after.
  ClientWindow other;
  // Selected on the toolkit's connection, so the other window's changes land in the same queue
  // that getServerTime searches.
  XSelectInput(tx::dpy, other.w, PropertyChangeMask);
  XSync(tx::dpy, False);
  for (long value : {1L, 2L})
    XChangeProperty(client(), other.w, XA_INTEGER, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&value), 1);
  XSync(client(), False);
  // After this round trip both notifications are in the toolkit's queue, ahead of those
  // getServerTime causes.
  XSync(tx::dpy, False);

  Time first = tx::getServerTime();
  Time second = tx::getServerTime();
  // Server time counts milliseconds, so two quick calls may give the same value.
  EXPECT_GE(second, first);
  EXPECT_NE(first, 0u);

  // Draining the queue must show exactly the two events of the other window: none was taken by
  // getServerTime, and none of its own was left behind.
  std::vector<Window> windows;
  while (XPending(tx::dpy)) {
    XEvent event;
    XNextEvent(tx::dpy, &event);
    ASSERT_EQ(event.type, PropertyNotify);
    windows.push_back(event.xproperty.window);
  }
  EXPECT_EQ(windows, (std::vector<Window>{other.w, other.w}));

  // The time comes from writing an empty value into a property of a window of the process.
  ASSERT_EQ(tx::windowMap.size(), 1u);
  tx::WindowProperty stamp;
  tx::getWindowProperty(&stamp, tx::windowMap.begin()->first, tx::atom_TIMESTAMP(),
                        AnyPropertyType, false);
  EXPECT_TRUE(stamp.ok);
  EXPECT_EQ(stamp.nitems, 0u);
}

// What another client can do to the atoms and windows the helpers use makes no request fail.
TEST(TXUtil, AnotherClientCannotMakeTheHelpersFail) {
  testsupport::toolkitDisplay();
  // An atom number from another client's event that names no atom is shown as the number.
  Atom unknown = 0x1ffffff0;
  EXPECT_STREQ(tx::atomName(unknown), std::to_string(unknown).c_str());

  // The server-time window's property, given another type and format.
  tx::getServerTime();
  Window timeWindow = 0;
  for (const auto& entry : tx::windowMap) {
    tx::WindowProperty stamp;
    tx::getWindowProperty(&stamp, entry.first, tx::atom_TIMESTAMP(), AnyPropertyType, false);
    // ok is true for a missing property as well when any type is accepted, so the type tells which
    // window really has it.
    if (stamp.ok && stamp.type != None)
      timeWindow = entry.first;
  }
  ASSERT_NE(timeWindow, 0u);
  // The property now holds one 8-bit string item, where getServerTime writes 32-bit cardinals.
  // Replacing works across that change, while appending would end in BadMatch.
  XChangeProperty(client(), timeWindow, tx::atom_TIMESTAMP(), XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>("x"), 1);
  XSync(client(), False);
  EXPECT_NE(tx::getServerTime(), 0u);
}

TEST(TXUtil, PointerPosition) {
  testsupport::toolkitDisplay();
  // With no source window and the root as destination, the coordinates are absolute.
  XWarpPointer(client(), None, DefaultRootWindow(client()), 0, 0, 0, 0, 100, 200);
  XSync(client(), False);
  rfb::Point p = tx::getPointerPos();
  EXPECT_EQ(p.x, 100);
  EXPECT_EQ(p.y, 200);
}

TEST(TXUtil, PropertiesAreReadOnlyAsAsked) {
  testsupport::toolkitDisplay();
  ClientWindow win;
  Atom p32 = XInternAtom(client(), "QIV_TEST_32", False);
  Atom p8 = XInternAtom(client(), "QIV_TEST_8", False);
  Atom empty = XInternAtom(client(), "QIV_TEST_EMPTY", False);
  Atom absent = XInternAtom(client(), "QIV_TEST_ABSENT", False);
  // Wider than 32 bits on purpose: only the low half, 0x23456789, goes to the server and comes
  // back.
  long value = 0x123456789L;
  tx::changeProperty(win.w, p32, XA_CARDINAL, 32, &value, 1);
  tx::changeProperty(win.w, p8, XA_CARDINAL, 8, "abcd", 4);
  tx::changeProperty(win.w, empty, XA_CARDINAL, 32, nullptr, 0);
  XSync(tx::dpy, False);

  struct Case {
    Atom property;
    Atom type;
    bool found;
  };
  // The refusals in turn: another type, format 8 instead of 32, no items, and no property at all.
  const Case cases[] = {{p32, XA_CARDINAL, true},   {p32, XA_INTEGER, false},
                        {p8, XA_CARDINAL, false},   {empty, XA_CARDINAL, false},
                        {absent, XA_CARDINAL, false}};
  for (const Case& c : cases) {
    // 7 is a marker; it must survive each refused read.
    unsigned out = 7;
    EXPECT_EQ(tx::getProperty32(win.w, c.property, c.type, &out), c.found)
        << tx::atomName(c.property);
    EXPECT_EQ(out, c.found ? 0x23456789u : 7u);
  }

  tx::WindowProperty prop;
  // The server deletes a property on reading only when the type matches and nothing is left
  // unread; all four bytes fit here.
  tx::getWindowProperty(&prop, win.w, p8, AnyPropertyType, true);
  EXPECT_TRUE(prop.ok);
  EXPECT_EQ(prop.format, 8);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(prop.data), prop.nitems), "abcd");
  // Reuses prop, so this also goes through freeing the earlier value.
  tx::getWindowProperty(&prop, win.w, p8, AnyPropertyType, false);  // deleted by the first read
  // The read itself succeeds although the property is gone; format 0 and null data show its
  // absence.
  EXPECT_TRUE(prop.ok);
  EXPECT_EQ(prop.format, 0);
  EXPECT_EQ(prop.data, nullptr);
}

TEST(TXUtil, AWindowThatVanishedCostsALoggedErrorOnly) {
  Window gone = testsupport::vanishedWindow();
  // Routes the ErrorCatcher's messages to the test log, whose lines are counted below.
  testsupport::LogRouting routing("ErrorCatcher:testlog:200");
  tx::WindowProperty prop;
  tx::getWindowProperty(&prop, gone, XA_WM_NAME, AnyPropertyType, false);
  EXPECT_FALSE(prop.ok);
  unsigned out;
  EXPECT_FALSE(tx::getProperty32(gone, XA_WM_NAME, XA_CARDINAL, &out));
  tx::changeProperty(gone, XA_WM_NAME, XA_STRING, 8, "x", 1);
  // One line for each of the three calls.
  EXPECT_EQ(testsupport::testLog().lines.size(), 3u);
}

// Records the windows offered and stops at a given one.
class Recorder : public tx::EnumWindowsCallback {
public:
  // The window is recorded before the hook runs and before the stop test, so the one that stops
  // the walk is still in seen.
  bool window(Window w) override {
    seen.push_back(w);
    if (onWindow)
      onWindow(w);
    return w != stopAt;
  }
  std::vector<Window> seen;
  // No window has id 0, so the default never stops the walk.
  Window stopAt = 0;
  std::function<void(Window)> onWindow;
};

TEST(TXUtil, EnumWindowsWalksChildrenInOrder) {
  testsupport::toolkitDisplay();
  ClientWindow top;
  // A new window goes on top of its siblings, so a is listed before b.
  ClientWindow a(top.w), b(top.w);
  ClientWindow a1(a.w);

  struct Case {
    bool recursive;
    Window stopAt;
    bool result;
    std::vector<Window> seen;
  };
  // In the last case a is offered, then its child a1, which returns false; that ends the walk of a
  // and then of top, so b is never offered. Without recursion a1 is not reached at all.
  const Case cases[] = {{false, 0, true, {a.w, b.w}},
                        {true, 0, true, {a.w, a1.w, b.w}},
                        {true, a.w, false, {a.w}},
                        {true, a1.w, false, {a.w, a1.w}}};
  for (const Case& c : cases) {
    Recorder recorder;
    recorder.stopAt = c.stopAt;
    EXPECT_EQ(tx::enumWindows(&recorder, top.w, c.recursive), c.result);
    EXPECT_EQ(recorder.seen, c.seen);
  }

  // Windows destroyed during the walk cost a logged error only: c's children are listed after
  // c is offered, and by then c has gone.
  testsupport::LogRouting routing("ErrorCatcher:testlog:200");
  // Made without ClientWindow, since the callback destroys it and a destructor would try again. As
  // the newest child of top it is offered last.
  Window c = XCreateSimpleWindow(client(), top.w, 0, 0, 1, 1, 0, 0, 0);
  XCreateSimpleWindow(client(), c, 0, 0, 1, 1, 0, 0, 0);
  XSync(client(), False);
  Recorder recorder;
  // The sync makes the window and its child vanish before the callback returns, so the walk's next
  // query names a dead window.
  recorder.onWindow = [&](Window w) {
    if (w == c) {
      XDestroyWindow(client(), c);
      XSync(client(), False);
    }
  };
  // A window that vanishes is no reason to stop, so the result is still true.
  EXPECT_TRUE(tx::enumWindows(&recorder, top.w, true));
  EXPECT_EQ(recorder.seen, (std::vector<Window>{a.w, a1.w, b.w, c}));
  EXPECT_EQ(testsupport::testLog().lines.size(), 1u);
}

TEST(TXUtil, EnumWindowsOverAVanishedParentLogsTheError) {
  Window gone = testsupport::vanishedWindow();
  testsupport::LogRouting routing("ErrorCatcher:testlog:200");
  Recorder recorder;
  // The failed query gives an empty list, so nothing is offered and nothing stops the walk.
  EXPECT_TRUE(tx::enumWindows(&recorder, gone, true));
  EXPECT_TRUE(recorder.seen.empty());
  ASSERT_EQ(testsupport::testLog().lines.size(), 1u);
  // 3 is the X error code BadWindow.
  EXPECT_NE(testsupport::testLog().lines[0].find("(3)"), std::string::npos);
}

TEST(TXUtil, StackingOrderIsTopMostFirstAndSkipsHiddenWindows) {
  testsupport::toolkitDisplay();
  // Created in this order, hidden is the top-most of the three, above high and then low.
  ClientWindow low(0, true), high(0, true), hidden(0, false);
  ClientWindow inner(high.w, true), innerOfHidden(hidden.w, true);
  std::vector<Window> windows = {low.w, inner.w, innerOfHidden.w, high.w};
  tx::sortByStackingOrder(windows);
  // The walk meets hidden first and, as it is unmapped, does not look inside, so innerOfHidden
  // drops out although it is mapped itself. Then come high, its child inner, and low.
  EXPECT_EQ(windows, (std::vector<Window>{high.w, inner.w, low.w}));

  XRaiseWindow(client(), low.w);
  XSync(client(), False);
  // Given in the opposite order to the expected one, so returning the input unchanged would not
  // pass.
  windows = {high.w, low.w};
  tx::sortByStackingOrder(windows);
  EXPECT_EQ(windows, (std::vector<Window>{low.w, high.w}));
}

TEST(TXUtil, SharedMemoryAttachAndItsFailure) {
  testsupport::toolkitDisplay();
  testsupport::AppTempDir app;
  plat::SharedMemSysV segment(4096, nullptr);
  XShmSegmentInfo info;
  tx::shmAttach(&info, segment);
  EXPECT_EQ(info.shmid, segment.shmid);
  EXPECT_EQ(info.shmaddr, segment.data);

  // 16 by 16 pixels at 4 bytes each take 1024 bytes, well inside the 4096-byte segment.
  Pixmap pixmap = tx::createShmPixmap(&info, tx::rootWindow, 16, 16,
                                      DefaultDepth(tx::dpy, DefaultScreen(tx::dpy)));
  GC gc = tx::createCopyGC(tx::rootWindow);
  XCopyArea(tx::dpy, tx::rootWindow, pixmap, gc, 0, 0, 16, 16, 0, 0);
  XFreeGC(tx::dpy, gc);
  XFreePixmap(tx::dpy, pixmap);
  // Comes after XFreePixmap, so no pixmap uses the segment any more when it is detached.
  tx::shmDetach(&info);

  // A segment the server cannot attach (marked for removal and gone).
  int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  ASSERT_GE(id, 0);
  // Nobody is attached to it, so marking the segment removes it at once and the id names nothing.
  shmctl(id, IPC_RMID, nullptr);
  int realId = segment.shmid;
  // shmAttach takes its id from the segment object, so the dead id is lent to it and the real one
  // put back at the end, before the object is destroyed.
  segment.shmid = id;
  XShmSegmentInfo failed;
  try {
    tx::shmAttach(&failed, segment);
    // Reached only when shmAttach did not throw.
    ADD_FAILURE();
  } catch (const tx::XErrorException& e) {
    // rfind with start 0 can match only at the beginning, so this checks the message's prefix and
    // leaves the rest open.
    EXPECT_EQ(std::string(e.message).rfind("XShmAttach failed: ", 0), 0u) << e.message;
  }
  segment.shmid = realId;
}

} // namespace
