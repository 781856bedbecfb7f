// gtest comes before the X headers, whose None and Bool macros it cannot take.
#include <gtest/gtest.h>

#include "uilibs/tx/TXWindow.h"

#include <X11/Xatom.h>

#include <string>
#include <vector>

#include "testsupport/ParamOverride.h"
#include "testsupport/ToolkitDisplay.h"
#include "uilibs/tx/TXUtil.h"
#include "uilibs/tx/XEventDispatch.h"

namespace {

// Counts the notifications of its base.
class Counting : public tx::TXWindow {
public:
  // With createNow false the object exists without an X window: win() stays 0 and nothing is
  // entered in windowMap.
  explicit Counting(bool createNow = true) : tx::TXWindow(1, 1, nullptr, 0, true, createNow) {}
  // Storing width() rather than a count shows that the new size is already in place when the
  // notification arrives.
  void configure() override { configures.push_back(width()); }
  void resized() override { ++resizes; }
  void mapStateChanged() override { ++mapChanges; }
  std::vector<int> configures;  // the width seen by each call
  int resizes = 0;
  int mapChanges = 0;
};

// Several of these share one trace, so its order is the order in which they were asked. The trace
// is held by reference and must outlive the handler. The value of consume is returned unchanged,
// which lets a test choose where an event stops.
class Answer : public tx::TXEventHandler {
public:
  Answer(std::vector<std::string>& trace, std::string name, bool consume)
      : trace(trace), name(std::move(name)), consume(consume) {}
  bool handleEvent(XEvent*) override {
    trace.push_back(name);
    return consume;
  }
  std::vector<std::string>& trace;
  std::string name;
  bool consume;
};

// A second connection to the same server. Event masks and grabs belong to a connection, so it can
// look at the toolkit's windows, and change them, as a foreign program would.
Display* client() {
  return testsupport::toolkitDisplay().client();
}

// XSync waits until the server has handled everything sent on tx::dpy and has delivered the
// resulting events; False keeps them queued for processXEvents. Work done through client() needs
// its own XSync first, or its events may not exist yet.
void dispatchAll() {
  XSync(tx::dpy, False);
  tx::processXEvents();
}

TEST(TXWindow, AHiddenWindowOfTheProcess) {
  testsupport::toolkitDisplay();
  Window id;
  {
    Counting window;
    // The creation request may still sit in the buffer of tx::dpy; without this, client() could
    // ask for a window the server does not know.
    XSync(tx::dpy, False);
    id = window.win();
    ASSERT_NE(id, 0u);
    EXPECT_EQ(tx::windowMap.at(id), &window);
    EXPECT_FALSE(window.isMapped());
    XWindowAttributes attrs;
    ASSERT_TRUE(XGetWindowAttributes(client(), id, &attrs));
    EXPECT_EQ(attrs.map_state, IsUnmapped);
    EXPECT_TRUE(attrs.override_redirect);
    EXPECT_EQ(attrs.width, 1);
    EXPECT_EQ(attrs.your_event_mask, 0);  // the client's own selection
    // The same query on the toolkit's connection reports that connection's own mask.
    XGetWindowAttributes(tx::dpy, id, &attrs);
    EXPECT_EQ(attrs.your_event_mask, FocusChangeMask | PropertyChangeMask);
  }
  EXPECT_EQ(tx::windowMap.count(id), 0u);
  // Sends the destruction to the server before the other connection lists the root's children.
  XSync(tx::dpy, False);
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  ASSERT_TRUE(XQueryTree(client(), tx::rootWindow, &root, &parent, &children, &count));
  for (unsigned i = 0; i < count; ++i)
    EXPECT_NE(children[i], id);
  XFree(children);

  // Without createNow: no X window, and none destroyed.
  unsigned long requests = NextRequest(tx::dpy);
  {
    Counting later(false);
    EXPECT_EQ(later.win(), 0u);
    EXPECT_EQ(tx::windowMap.count(0), 0u);
  }
  // NextRequest is the serial number the next request will get. Equality shows that neither the
  // constructor nor the destructor sent one.
  EXPECT_EQ(NextRequest(tx::dpy), requests);
}

TEST(TXWindowDeathTest, AWindowIsCreatedOnce) {
  testsupport::toolkitDisplay();
  Counting window;
  // The statement runs in a child process, so this process survives the failed assertion; the text
  // must appear in what the child prints.
  EXPECT_DEATH(window.createWindow(nullptr, 0, 0, tx::colormap, CopyFromParent, nullptr),
               "!win_");
}

TEST(TXWindow, QueuedConfigureEventsCountOnceWithTheNewestSize) {
  testsupport::toolkitDisplay();
  Counting window;
  // Replaces the mask this connection had on the window; ConfigureNotify arrives only with
  // StructureNotifyMask. The sync after it puts the mask in force before the other connection
  // resizes.
  XSelectInput(tx::dpy, window.win(), StructureNotifyMask);
  XSync(tx::dpy, False);
  XResizeWindow(client(), window.win(), 20, 10);
  XResizeWindow(client(), window.win(), 30, 10);
  XSync(client(), False);
  dispatchAll();
  // Both resizes were queued before dispatching, so the width 20 is never reported: one call,
  // already with 30.
  EXPECT_EQ(window.configures, std::vector<int>{30});
  EXPECT_EQ(window.resizes, 1);
  EXPECT_EQ(window.width(), 30);

  // A move keeps the size: configure, but not resized.
  XMoveWindow(client(), window.win(), 5, 5);
  XSync(client(), False);
  dispatchAll();
  EXPECT_EQ(window.configures, (std::vector<int>{30, 30}));
  EXPECT_EQ(window.resizes, 1);
}

TEST(TXWindow, MapStateFollowsOnlyTheWindowsOwnEvents) {
  testsupport::toolkitDisplay();
  Counting window;
  std::vector<std::string> trace;
  Answer handler(trace, "h", false);
  window.addEventHandler(&handler, true);
  XSync(tx::dpy, False);
  // Created before SubstructureNotifyMask is selected, so no CreateNotify for the child reaches
  // the handler.
  Window child = XCreateSimpleWindow(client(), window.win(), 0, 0, 1, 1, 0, 0, 0);
  XSync(client(), False);
  // With the substructure mask, a child's MapNotify carries this window as its event window and
  // the child in a separate field. It is therefore dispatched here, and the map state must be
  // judged by that other field.
  XSelectInput(tx::dpy, window.win(), StructureNotifyMask | SubstructureNotifyMask);
  window.map();
  dispatchAll();
  EXPECT_TRUE(window.isMapped());
  EXPECT_EQ(window.mapChanges, 1);

  // Mapping a child reports MapNotify for the child: offered to the handlers, state unchanged.
  XMapWindow(client(), child);
  XUnmapWindow(client(), window.win());
  XSync(client(), False);
  // Drops what the handler saw of the first mapping, so that the count below covers just the two
  // new events.
  trace.clear();
  dispatchAll();
  EXPECT_EQ(trace.size(), 2u);  // the child's MapNotify and the window's UnmapNotify
  EXPECT_FALSE(window.isMapped());
  EXPECT_EQ(window.mapChanges, 2);
}

TEST(TXWindow, NewestHandlerFirstAndAConsumingOneHidesTheEventFromOlderOnes) {
  testsupport::toolkitDisplay();
  Counting window;
  std::vector<std::string> trace;
  Answer old(trace, "old", false), consumer(trace, "consumer", true), newest(trace, "newest", false);
  Answer global(trace, "global", true);
  tx::addGlobalEventHandler(&global, true);
  window.addEventHandler(&old, true);
  window.addEventHandler(&consumer, true);
  window.addEventHandler(&newest, true);
  XEvent event{};
  event.type = PropertyNotify;
  event.xany.display = tx::dpy;
  event.xany.window = window.win();
  // Handing over a built event bypasses the server and the queue, so the trace holds this event
  // alone.
  tx::handleXEvent(&event);
  // The global handler consumes too, yet the window's handlers are still asked; among those,
  // consumer keeps the event from old.
  EXPECT_EQ(trace, (std::vector<std::string>{"global", "newest", "consumer"}));

  // Adding again moves a handler to the newest place; removing takes it away.
  trace.clear();
  // Oldest first, the list goes from old, consumer, newest to consumer, newest, old, and after the
  // removal to consumer, old. Asked from the newest end, that gives old, then consumer.
  window.addEventHandler(&old, true);
  window.addEventHandler(&newest, false);
  tx::handleXEvent(&event);
  EXPECT_EQ(trace, (std::vector<std::string>{"global", "old", "consumer"}));
  // The handler is a local object while the global list outlives the test, so it must be taken out
  // before returning.
  tx::addGlobalEventHandler(&global, false);
}

// Whether the test's client can grab the pointer now (it cannot while the process holds it).
bool pointerFree() {
  // The server refuses a grab while another connection holds the pointer. Callers sync tx::dpy
  // first, so that the answer reflects the toolkit's latest grab or release.
  int result = XGrabPointer(client(), DefaultRootWindow(client()), False, ButtonPressMask,
                            GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
  // Ends the probe's own grab at once, or it would block the toolkit's next one. It does nothing
  // when the probe failed.
  XUngrabPointer(client(), CurrentTime);
  XSync(client(), False);
  return result == GrabSuccess;
}

TEST(TXWindow, TheNewestMappedRequesterHoldsTheGrab) {
  testsupport::toolkitDisplay();
  // Held by pointer so that the test can destroy the holder of the grab midway.
  auto older = std::make_unique<Counting>();
  auto newer = std::make_unique<Counting>();
  older->map();
  // Unmapped: asks, but does not get the grab yet.
  newer->setGrab(true, false, None, true);
  XSync(tx::dpy, False);
  EXPECT_EQ(tx::pointerGrabWindow(), nullptr);
  EXPECT_TRUE(pointerFree());

  older->setGrab(true, false, None, true);
  XSync(tx::dpy, False);
  EXPECT_EQ(tx::pointerGrabWindow(), older.get());
  EXPECT_FALSE(pointerFree());

  newer->map();
  older->setGrab(true, false, None, true);  // asks again: now the newest entry
  newer->setGrab(true, false, None, true);  // and this one after it, mapped
  XSync(tx::dpy, False);
  EXPECT_EQ(tx::pointerGrabWindow(), newer.get());

  // Destroying the holder hands the grab to the older requester; then it is released.
  newer.reset();
  // The handover must have reached the server before the other connection probes the pointer.
  XSync(tx::dpy, False);
  EXPECT_EQ(tx::pointerGrabWindow(), older.get());
  EXPECT_FALSE(pointerFree());
  older.reset();
  XSync(tx::dpy, False);
  EXPECT_EQ(tx::pointerGrabWindow(), nullptr);
  EXPECT_TRUE(pointerFree());

  // With _NoGrab the grab is recorded but never made.
  testsupport::ParamOverride noGrab("_NoGrab", "1");
  Counting recorded;
  recorded.map();
  recorded.setGrab(true, true, None, true);
  XSync(tx::dpy, False);
  // The toolkit names the window as holder of both grabs, while the probe below shows that the
  // server was never asked for the pointer.
  EXPECT_EQ(tx::pointerGrabWindow(), &recorded);
  EXPECT_EQ(tx::keyboardGrabWindow(), &recorded);
  EXPECT_TRUE(pointerFree());
}

TEST(TXWindow, SessionPropertiesOfTheRoot) {
  testsupport::toolkitDisplay();
  struct Case {
    Window window;
    Atom atom;
    bool session;
  };
  // The last two rows change one thing each: another property on the root, and a listed property
  // on a window id that is not the root.
  const Case cases[] = {{tx::rootWindow, tx::atom_NET_SUPPORTED(), true},
                        {tx::rootWindow, tx::atom_NET_SUPPORTING_WM_CHECK(), true},
                        {tx::rootWindow, tx::atom_MIT_PRIORITY_COLORS(), true},
                        {tx::rootWindow, tx::atom_MOTIF_WM_INFO(), true},
                        {tx::rootWindow, XA_RESOURCE_MANAGER, true},
                        {tx::rootWindow, XA_CUT_BUFFER0, false},
                        {tx::rootWindow + 1, tx::atom_NET_SUPPORTED(), false}};
  for (const Case& c : cases) {
    XEvent event{};
    event.type = PropertyNotify;
    event.xproperty.window = c.window;
    event.xproperty.atom = c.atom;
    EXPECT_EQ(tx::isSessionPropertyChange(event), c.session) << tx::atomName(c.atom);
    // The window and atom stay filled in, so the event type alone must turn the answer to false.
    event.type = ClientMessage;
    EXPECT_FALSE(tx::isSessionPropertyChange(event));
  }
}

} // namespace
