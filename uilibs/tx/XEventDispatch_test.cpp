// gtest comes before the X headers, whose None and Bool macros it cannot take.
#include <gtest/gtest.h>

#include "uilibs/tx/XEventDispatch.h"

#include <X11/Xatom.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "testsupport/ClientFlood.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/ParamOverride.h"
#include "testsupport/ToolkitDisplay.h"
#include "uilibs/tx/TXUtil.h"
#include "uilibs/tx/TXWindow.h"

// Last: the extension interface, whose macros other headers would take.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace {

// Every handler appends its name to one trace; consume says what it answers.
std::vector<std::string> trace;

class Recorder : public tx::TXEventHandler {
public:
  explicit Recorder(std::string name = "", bool consume = false)
      : name(std::move(name)), consume(consume) {}
  bool handleEvent(XEvent* event) override {
    trace.push_back(name);
    events.push_back(*event);
    if (onEvent)
      onEvent();
    return consume;
  }
  std::string name;
  bool consume;
  std::vector<XEvent> events;
  std::function<void()> onEvent;
};

// A hidden window of the process, as the agent makes them.
struct Window1x1 : tx::TXWindow {
  Window1x1() : tx::TXWindow(1, 1, nullptr, 0, true, true) {}
};

XEvent eventFor(Window w, int type = PropertyNotify) {
  XEvent event{};
  event.type = type;
  event.xany.window = w;
  event.xany.display = tx::dpy;
  return event;
}

class XEventDispatch : public ::testing::Test {
protected:
  void SetUp() override {
    testsupport::toolkitDisplay();
    trace.clear();
  }
};

TEST_F(XEventDispatch, GlobalHandlersThenRootHandlersByAddressForTheRoot) {
  Recorder global1("g1"), global2("g2", true);
  Recorder roots[2] = {Recorder("r0", true), Recorder("r1")};
  Window1x1 window;
  Recorder windowHandler("w");
  window.addEventHandler(&windowHandler, true);
  tx::addGlobalEventHandler(&global1, true);
  tx::addGlobalEventHandler(&global2, true);
  tx::selectRootEvents(&roots[1], true, 0);
  tx::selectRootEvents(&roots[0], true, 0);

  XEvent root = eventFor(tx::rootWindow);
  tx::handleXEvent(&root);
  EXPECT_EQ(trace, (std::vector<std::string>{"g1", "g2", "r0", "r1"}));

  trace.clear();
  XEvent own = eventFor(window.win());
  tx::handleXEvent(&own);
  EXPECT_EQ(trace, (std::vector<std::string>{"g1", "g2", "w"}));

  // A window without an object: global handlers only.
  trace.clear();
  XEvent unknown = eventFor(testsupport::vanishedWindow());
  tx::handleXEvent(&unknown);
  EXPECT_EQ(trace, (std::vector<std::string>{"g1", "g2"}));

  tx::addGlobalEventHandler(&global1, false);
  tx::addGlobalEventHandler(&global2, false);
  tx::selectRootEvents(&roots[0], false, 0);
  tx::selectRootEvents(&roots[1], false, 0);
}

TEST_F(XEventDispatch, HandlersMayChangeTheListsWhileAnEventIsDispatched) {
  Recorder first("first"), second("second"), late("late"), rootA("rootA"), rootB("rootB");
  // The second global handler is removed by the first before its turn; the added one waits for
  // the next event.
  first.onEvent = [&] {
    tx::addGlobalEventHandler(&second, false);
    tx::addGlobalEventHandler(&late, true);
  };
  tx::addGlobalEventHandler(&first, true);
  tx::addGlobalEventHandler(&second, true);
  Recorder* lower = &rootA < &rootB ? &rootA : &rootB;
  Recorder* higher = lower == &rootA ? &rootB : &rootA;
  lower->onEvent = [&] { tx::selectRootEvents(higher, false, 0); };
  tx::selectRootEvents(&rootA, true, 0);
  tx::selectRootEvents(&rootB, true, 0);

  XEvent event = eventFor(tx::rootWindow);
  tx::handleXEvent(&event);
  EXPECT_EQ(trace, (std::vector<std::string>{"first", lower->name}));

  tx::addGlobalEventHandler(&first, false);
  tx::addGlobalEventHandler(&late, false);
  tx::selectRootEvents(lower, false, 0);
}

TEST_F(XEventDispatch, AGlobalHandlerAddedTwiceSeesEachEventTwiceAndLeavesAtOnce) {
  Recorder twice("twice");
  tx::addGlobalEventHandler(&twice, true);
  tx::addGlobalEventHandler(&twice, true);
  XEvent event = eventFor(tx::rootWindow);
  tx::handleXEvent(&event);
  EXPECT_EQ(trace.size(), 2u);
  tx::addGlobalEventHandler(&twice, false);
  tx::handleXEvent(&event);
  EXPECT_EQ(trace.size(), 2u);
}

long rootEventMask() {
  XWindowAttributes attrs;
  XGetWindowAttributes(tx::dpy, tx::rootWindow, &attrs);
  return attrs.your_event_mask;
}

TEST_F(XEventDispatch, TheRootSelectsTheUnionOfItsHandlersMasks) {
  // The cut-buffer watcher stays registered for the life of the process.
  EXPECT_EQ(rootEventMask(), PropertyChangeMask);
  Recorder a, b;
  tx::selectRootEvents(&a, true, StructureNotifyMask);
  tx::selectRootEvents(&b, true, KeyPressMask);
  EXPECT_EQ(rootEventMask(), PropertyChangeMask | StructureNotifyMask | KeyPressMask);
  tx::selectRootEvents(&a, true, ButtonPressMask);
  EXPECT_EQ(rootEventMask(), PropertyChangeMask | ButtonPressMask | KeyPressMask);
  tx::selectRootEvents(&a, false, 0);
  tx::selectRootEvents(&b, false, 0);
  EXPECT_EQ(rootEventMask(), PropertyChangeMask);
}

TEST_F(XEventDispatch, CutBufferZeroChangesAreTimed) {
  Display* client = testsupport::toolkitDisplay().client();
  Recorder root;
  tx::selectRootEvents(&root, true, 0);
  XStoreBytes(client, "cut", 3);
  XSync(client, False);
  XSync(tx::dpy, False);
  tx::processXEvents();
  tx::selectRootEvents(&root, false, 0);
  ASSERT_FALSE(root.events.empty());
  EXPECT_EQ(root.events.back().xproperty.atom, XA_CUT_BUFFER0);
  EXPECT_EQ(tx::cutBufferTime, root.events.back().xproperty.time);
  EXPECT_NE(tx::cutBufferTime, 0u);
}

// Another client changing root properties, one of them weighed, seen by a root handler.
struct RootPropertyFlood {
  RootPropertyFlood() {
    XSync(tx::dpy, False);
    while (tx::processXEvents()) {
    }
    tx::selectRootEvents(&root, true, 0);
    tx::weighRootProperty(weighed);
  }
  ~RootPropertyFlood() { tx::selectRootEvents(&root, false, 0); }
  void change(Atom atom, int times) {
    for (int i = 0; i < times; ++i)
      XChangeProperty(client, DefaultRootWindow(client), atom, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>("x"), 1);
  }
  Display* client = testsupport::toolkitDisplay().client();
  Recorder root;
  Atom unweighed = XInternAtom(client, "QIV_TEST_UNWEIGHED", False);
  Atom weighed = XInternAtom(client, "QIV_TEST_WEIGHED", False);
};

// Another client may change root properties as fast as it can: while Xlib's queue is full, those
// changes do not take a place in it, not even when a round trip reads them; the weighed ones,
// however they alternate, still reach the root handlers once the queue is empty, one per property
// at its last change's time, and with room again every change does.
TEST_F(XEventDispatch, RootPropertyChangesNobodyWeighsAreDroppedWhileTheQueueIsFull) {
  RootPropertyFlood flood;
  Display* client = flood.client;
  Recorder& root = flood.root;
  const Atom unweighed = flood.unweighed, weighed = flood.weighed;
  auto change = [&](Atom atom, int times) { flood.change(atom, times); };
  const int full = tx::maxQueuedEvents;
  auto take = [&](int expected) {
    XSync(client, False);
    XSync(tx::dpy, False);
    EXPECT_EQ(XQLength(tx::dpy), expected);
    root.events.clear();
    while (tx::processXEvents()) {
    }
    std::vector<Atom> seen;
    for (const XEvent& event : root.events)
      seen.push_back(event.xproperty.atom);
    return seen;
  };
  change(unweighed, 2 * full);
  change(weighed, 1);
  change(unweighed, full);
  for (int i = 0; i < full; ++i) {
    change(XA_CUT_BUFFER0, 1);
    change(weighed, 1);
  }
  XSync(client, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  change(XA_CUT_BUFFER0, 1);
  change(weighed, 1);
  std::vector<Atom> expected(full, unweighed);
  expected.push_back(weighed);
  expected.push_back(XA_CUT_BUFFER0);
  ASSERT_EQ(take(full), expected);
  for (int i : {full, full + 1})
    EXPECT_GE(root.events[i].xproperty.time, root.events[full - 1].xproperty.time + 50);
  change(unweighed, 3);
  EXPECT_EQ(take(3), std::vector<Atom>(3, unweighed));
}

// A client flooding faster than the agent handles keeps Xlib's queue full for good: a weighed
// change kept aside is still handled, right after the events that were ahead of it.
TEST_F(XEventDispatch, AKeptChangeIsHandledAfterTheEventsAheadOfItWhileTheQueueStaysFull) {
  RootPropertyFlood flood;
  Recorder& root = flood.root;
  auto change = [&](Atom atom, int times) {
    flood.change(atom, times);
    XSync(flood.client, False);
    XSync(tx::dpy, False);
  };
  const Atom unweighed = flood.unweighed, weighed = flood.weighed;
  const int full = tx::maxQueuedEvents;
  change(unweighed, full);
  change(weighed, 1);
  int handledBefore = -1;
  for (int round = 0; round < 4 * full / tx::maxEventsPerDrain && handledBefore < 0; ++round) {
    root.events.clear();
    tx::processXEvents();
    for (size_t i = 0; i < root.events.size(); ++i)
      if (root.events[i].xproperty.atom == weighed)
        handledBefore = round * tx::maxEventsPerDrain + int(i);
    // The flood fills the queue again before it was ever empty.
    ASSERT_GT(XQLength(tx::dpy), 0);
    change(unweighed, tx::maxEventsPerDrain);
    ASSERT_EQ(XQLength(tx::dpy), full);
  }
  EXPECT_EQ(handledBefore, full);
  while (tx::processXEvents()) {
  }
}

// An extension's events as the test's converters carry them: the window and one datum where a
// ClientMessage has them.
Bool extensionToEvent(Display* display, XEvent* event, xEvent* wire) {
  event->type = wire->u.u.type & 0x7f;
  event->xany.display = display;
  event->xany.window = wire->u.clientMessage.window;
  event->xclient.data.l[0] = long(wire->u.clientMessage.u.l.longs0);
  return True;
}
Status extensionToWire(Display*, XEvent* event, xEvent* wire) {
  wire->u.u.type = BYTE(event->type);
  wire->u.clientMessage.window = CARD32(event->xany.window);
  wire->u.clientMessage.u.l.longs0 = INT32(event->xclient.data.l[0]);
  return 1;
}

int eventBase(Display* display, const char* extension) {
  int opcode = 0, event = 0, error = 0;
  EXPECT_TRUE(XQueryExtension(display, extension, &opcode, &event, &error)) << extension;
  return event;
}

// While Xlib's queue is full every event, whatever its kind, is dropped unless a handler weighs
// its kind; each weighed kind keeps its latest event, however many come, and those are offered in
// the order their kinds first came once the queue is empty. Round trips read the same way. That
// holds for extension events whose converters were registered after the rule began.
TEST_F(XEventDispatch, WhileTheQueueIsFullEveryKindIsDroppedOrMergedIntoItsLatest) {
  Display* client = testsupport::toolkitDisplay().client();
  XSync(tx::dpy, False);
  while (tx::processXEvents()) {
  }
  Window1x1 window;
  Recorder own("own"), root("root");
  window.addEventHandler(&own, true);
  tx::selectRootEvents(&root, true, 0);
  Window w = window.win();
  // Two extensions' first event codes, taken by converters registered now, as a library that is
  // loaded late registers its own.
  int weighedCode = eventBase(tx::dpy, "DAMAGE"), droppedCode = eventBase(tx::dpy, "RANDR");
  for (int code : {weighedCode, droppedCode}) {
    XESetWireToEvent(tx::dpy, code, extensionToEvent);
    XESetEventToWire(client, code, extensionToWire);
  }
  Atom fill = XInternAtom(client, "QIV_TEST_FILL", False);
  Atom weighedProperty = XInternAtom(client, "QIV_TEST_WEIGHED", False);
  Atom otherProperty = XInternAtom(client, "QIV_TEST_OTHER", False);
  Atom first = XInternAtom(client, "QIV_TEST_FIRST", False);
  Atom second = XInternAtom(client, "QIV_TEST_SECOND", False);
  Atom anyOther = XInternAtom(client, "QIV_TEST_ANY", False);
  Window1x1 other;
  Recorder otherHandler("other");
  other.addEventHandler(&otherHandler, true);
  const std::vector<tx::EventKind> kinds = {
      {ClientMessage, w, first},      {ClientMessage, w, second},
      {PropertyNotify, w, weighedProperty}, {weighedCode, w},
      // Any atom, but one window: a client naming new atoms still makes one event.
      {ClientMessage, other.win()}};
  for (const tx::EventKind& kind : kinds)
    tx::weighEvents(kind, true);

  auto send = [&](Window to, int type, Atom atom, long datum) {
    XEvent event{};
    event.type = type;
    event.xany.window = to;
    switch (type) {
    case ClientMessage:
      event.xclient.message_type = atom;
      event.xclient.format = 32;
      break;
    case SelectionRequest:
      event.xselectionrequest.owner = to;
      event.xselectionrequest.requestor = DefaultRootWindow(client);
      event.xselectionrequest.selection = atom;
      event.xselectionrequest.target = XA_STRING;
      event.xselectionrequest.property = atom;
      break;
    }
    event.xclient.data.l[0] = datum;
    ASSERT_NE(XSendEvent(client, to, False, 0, &event), 0);
  };
  auto setProperty = [&](Window on, Atom property, int times) {
    for (int i = 0; i < times; ++i)
      XChangeProperty(client, on, property, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>("x"), 1);
  };

  setProperty(DefaultRootWindow(client), fill, tx::maxQueuedEvents);
  XSync(client, False);
  tx::syncX();
  ASSERT_EQ(XQLength(tx::dpy), tx::maxQueuedEvents);

  send(w, ClientMessage, first, 1);
  setProperty(w, otherProperty, 100);
  setProperty(w, weighedProperty, 3);
  send(w, ClientMessage, second, 1);
  send(w, ClientMessage, first, 2);
  send(w, weighedCode, None, 1);
  for (long i = 0; i < 3000; ++i) {
    send(w, ClientMessage, anyOther, i);
    send(w, SelectionRequest, XA_PRIMARY, i);
    send(w, droppedCode, None, i);
    send(w, weighedCode, None, i + 2);
    send(other.win(), ClientMessage, Atom(100000 + i), i);
  }
  setProperty(DefaultRootWindow(client), fill, 1000);
  XSync(client, False);
  tx::syncX();
  EXPECT_EQ(XQLength(tx::dpy), tx::maxQueuedEvents);

  trace.clear();
  while (tx::processXEvents()) {
  }
  std::vector<std::string> expected(tx::maxQueuedEvents, "root");
  for (const char* name : {"own", "own", "own", "own", "other"})
    expected.push_back(name);
  EXPECT_EQ(trace, expected);
  ASSERT_EQ(own.events.size(), 4u);
  struct Seen {
    int type;
    Atom atom;
    long datum;
  };
  const Seen seen[] = {{ClientMessage, first, 2},
                       {PropertyNotify, weighedProperty, 0},
                       {ClientMessage, second, 1},
                       {weighedCode, None, 3001}};
  for (size_t i = 0; i < 4; ++i) {
    const XEvent& event = own.events[i];
    EXPECT_EQ(event.type, seen[i].type) << i;
    if (event.type == ClientMessage) {
      EXPECT_EQ(event.xclient.message_type, seen[i].atom) << i;
      EXPECT_EQ(event.xclient.data.l[0], seen[i].datum) << i;
    } else if (event.type == PropertyNotify) {
      EXPECT_EQ(event.xproperty.atom, seen[i].atom) << i;
    } else {
      EXPECT_EQ(event.xclient.data.l[0], seen[i].datum) << i;
    }
  }
  // The other window's kind: the last of the atoms a client named.
  ASSERT_EQ(otherHandler.events.size(), 1u);
  EXPECT_EQ(otherHandler.events[0].xclient.message_type, Atom(100000 + 2999));

  // With room again, every event takes its place.
  own.events.clear();
  send(w, ClientMessage, anyOther, 7);
  send(w, droppedCode, None, 8);
  XSync(client, False);
  tx::syncX();
  while (tx::processXEvents()) {
  }
  ASSERT_EQ(own.events.size(), 2u);
  EXPECT_EQ(own.events[1].type, droppedCode);

  for (const tx::EventKind& kind : kinds)
    tx::weighEvents(kind, false);
  tx::selectRootEvents(&root, false, 0);
}

// Another client makes a backlog that the X server holds for the process (root property changes
// it has not read yet, as after the process was held during a flood). A round trip then reads it
// through the queue's bound: the process's peak memory grows by far less than those events take
// when a reply wait gathers them first. Each case in a process of its own, whose peak is its own.
TEST_F(XEventDispatch, RoundTripsReadABacklogThroughTheQueuesBound) {
  // The sanitizer's allocator keeps what is freed a while: the peak says nothing there.
  if (testsupport::addressSanitizer)
    GTEST_SKIP() << "needs a build without AddressSanitizer";
  testsupport::Xvfb& server = testsupport::toolkitDisplay();
  struct Case {
    const char* name;
    std::function<void()> roundTrip;
  };
  const Case cases[] = {
      {"sync", [] { tx::syncX(); }},
      {"pointer position", [] { tx::getPointerPos(); }},
      {"property read in an error scope",
       [] {
         tx::WindowProperty property;
         tx::getWindowProperty(&property, tx::rootWindow, XA_WM_NAME, AnyPropertyType, false);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ChildEnd end = testsupport::runInChild([&] {
      testsupport::reopenToolkitDisplay(server);
      Display* client = XOpenDisplay(server.displayName().c_str());
      if (!client)
        return 10;
      Atom fill = XInternAtom(client, "QIV_TEST_BACKLOG", False);
      const long backlog = 500000;
      for (long i = 0; i < backlog; ++i)
        XChangeProperty(client, DefaultRootWindow(client), fill, XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<unsigned char*>(&i), 1);
      XSync(client, False);
      long long before = testsupport::processMemory(getpid(), "VmHWM");
      c.roundTrip();
      long long growth = testsupport::processMemory(getpid(), "VmHWM") - before;
      // The events alone take 16 MB as they come.
      if (growth >= 4LL << 20)
        return 1;
      return XQLength(tx::dpy) <= tx::maxQueuedEvents ? 0 : 2;
    });
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.code, 0);
  }
}

// Pointer mapping changes, however many, cost one reading of the button map at the end of the
// drain, which gives the latest map.
TEST_F(XEventDispatch, MappingChangesAreReadOncePerDrainOnTheLatestState) {
  Display* client = testsupport::toolkitDisplay().client();
  XSync(tx::dpy, False);
  while (tx::processXEvents()) {
  }
  unsigned char swapped[10] = {3, 2, 1, 4, 5, 6, 7, 8, 9, 10};
  unsigned char plain[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(XSetPointerMapping(client, i % 2 ? plain : swapped, 10), MappingSuccess);
  XSync(client, False);
  tx::syncX();
  ASSERT_GE(XQLength(tx::dpy), 50);
  unsigned long before = NextRequest(tx::dpy);
  tx::processXEvents();
  EXPECT_LE(NextRequest(tx::dpy) - before, 2u);
  EXPECT_EQ(tx::buttonMap[0], 1);
}

TEST_F(XEventDispatch, MappingChangesRefreshTheButtonMapOnlyForThePointer) {
  Display* client = testsupport::toolkitDisplay().client();
  unsigned char swapped[10] = {3, 2, 1, 4, 5, 6, 7, 8, 9, 10};
  unsigned char plain[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(XSetPointerMapping(client, swapped, 10), MappingSuccess);
  XSync(client, False);
  XSync(tx::dpy, False);
  tx::processXEvents();
  EXPECT_EQ(tx::buttonMap[0], 3);
  EXPECT_EQ(tx::buttonMap[2], 1);
  EXPECT_EQ(tx::numButtons, 8);

  XEvent keyboard = eventFor(0, MappingNotify);
  keyboard.xmapping.request = MappingKeyboard;
  keyboard.xmapping.first_keycode = 8;
  keyboard.xmapping.count = 1;
  ASSERT_EQ(XSetPointerMapping(client, plain, 10), MappingSuccess);
  XSync(client, False);
  tx::handleXEvent(&keyboard);
  EXPECT_EQ(tx::buttonMap[0], 3);
  XSync(tx::dpy, False);
  tx::processXEvents();
  EXPECT_EQ(tx::buttonMap[0], 1);
}

TEST_F(XEventDispatch, FocusFollowsFocusEventsOfAnyWindow) {
  XEvent in = eventFor(12345, FocusIn), out = eventFor(tx::rootWindow, FocusOut);
  tx::handleXEvent(&in);
  EXPECT_TRUE(tx::appHasFocus());
  tx::handleXEvent(&out);
  EXPECT_FALSE(tx::appHasFocus());
}

TEST_F(XEventDispatch, DebugLinesNameTimeEventWindowAndDetail) {
  testsupport::ParamOverride debug("_DebugEvents", "1");
  struct Case {
    XEvent event;
    const char* rest;  // after the time
  };
  XEvent motion = eventFor(0x1234, MotionNotify);
  motion.xmotion.x = 10;
  motion.xmotion.y = 20;
  XEvent expose = eventFor(0xab, Expose);
  expose.xexpose.x = 1;
  expose.xexpose.y = 2;
  expose.xexpose.width = 3;
  expose.xexpose.height = 4;
  const Case cases[] = {{motion, " MotionNotify window 1234 10,20\n"},
                        {expose, " Expose window ab 1,2 to 4,6\n"},
                        {eventFor(0x77, 91), " 91 window 77 \n"},
                        {eventFor(0x5, KeymapNotify), " KeymapNotify window 5 \n"}};
  for (Case c : cases) {
    testing::internal::CaptureStderr();
    tx::handleXEvent(&c.event);
    std::string line = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(line, std::regex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3}" +
                                                  std::regex_replace(c.rest, std::regex("\\."),
                                                                     "\\."))))
        << line;
  }
}

TEST_F(XEventDispatch, DeleteWindowMessages) {
  XEvent event = eventFor(1, ClientMessage);
  event.xclient.message_type = tx::atom_WM_PROTOCOLS();
  event.xclient.format = 32;
  event.xclient.data.l[0] = long(tx::atom_WM_DELETE_WINDOW());
  EXPECT_TRUE(tx::isDeleteWindowMessage(event));
  event.xclient.data.l[0] = long(tx::atom_WM_TAKE_FOCUS());
  EXPECT_FALSE(tx::isDeleteWindowMessage(event));
  event.xclient.data.l[0] = long(tx::atom_WM_DELETE_WINDOW());
  event.type = PropertyNotify;
  EXPECT_FALSE(tx::isDeleteWindowMessage(event));
}

// Pointer and key events of a window: to the grabbing window, else to the window unless another
// one is modal.
TEST_F(XEventDispatch, GrabsRedirectAndAModalWindowFilters) {
  testsupport::ParamOverride noGrab("_NoGrab", "1");
  Window1x1 w, grabber, modal;
  Recorder atW("w"), atGrabber("grabber"), atModal("modal");
  w.addEventHandler(&atW, true);
  grabber.addEventHandler(&atGrabber, true);
  modal.addEventHandler(&atModal, true);
  w.map();
  grabber.map();
  XMoveWindow(tx::dpy, grabber.win(), 100, 50);
  XSync(tx::dpy, False);

  XEvent press = eventFor(w.win(), ButtonPress);
  press.xbutton.x_root = 130;
  press.xbutton.y_root = 70;
  XEvent idleMotion = eventFor(w.win(), MotionNotify);
  XEvent dragMotion = eventFor(w.win(), MotionNotify);
  dragMotion.xmotion.state = Button1Mask;
  XEvent key = eventFor(w.win(), KeyPress);
  XEvent close = eventFor(w.win(), ClientMessage);
  close.xclient.message_type = tx::atom_WM_PROTOCOLS();
  close.xclient.data.l[0] = long(tx::atom_WM_DELETE_WINDOW());
  XEvent other = eventFor(w.win(), PropertyNotify);

  struct Case {
    const char* state;
    bool pointerGrab;
    bool keyboardGrab;
    bool modalOn;
    std::vector<std::string> expected;  // press, idle motion, drag, key, close, other
  };
  // A modal window drops the pointer and key events and the close request of the others, but
  // not what a grab takes.
  const Case cases[] = {
      {"nothing", false, false, false, {"w", "w", "w", "w", "w", "w"}},
      {"pointer grab", true, false, false, {"grabber", "w", "grabber", "w", "w", "w"}},
      {"keyboard grab", false, true, false, {"w", "w", "w", "grabber", "w", "w"}},
      {"modal", false, false, true, {"-", "w", "-", "-", "-", "w"}},
      {"modal and pointer grab", true, false, true, {"grabber", "w", "grabber", "-", "-", "w"}},
      {"modal and keyboard grab", false, true, true, {"-", "w", "-", "grabber", "-", "w"}},
  };
  for (const Case& c : cases) {
    grabber.setGrab(c.pointerGrab, c.keyboardGrab, None, true);
    if (c.modalOn)
      modal.makeModal();
    std::vector<std::string> got;
    for (XEvent event : {press, idleMotion, dragMotion, key, close, other}) {
      trace.clear();
      atGrabber.events.clear();
      tx::handleXEvent(&event);
      got.push_back(trace.empty() ? "-" : trace[0]);
      if (event.type == ButtonPress && !atGrabber.events.empty()) {
        EXPECT_EQ(atGrabber.events.back().xbutton.x, 30) << c.state;
        EXPECT_EQ(atGrabber.events.back().xbutton.y, 20) << c.state;
        EXPECT_EQ(atGrabber.events.back().xany.window, grabber.win()) << c.state;
      }
    }
    EXPECT_EQ(got, c.expected) << c.state;
    if (c.modalOn) {
      // The modal window itself still gets everything.
      for (XEvent event : {press, dragMotion, key, close}) {
        event.xany.window = modal.win();
        trace.clear();
        tx::handleXEvent(&event);
        std::string expectedTarget = "modal";
        if ((event.type == ButtonPress || event.type == MotionNotify) && c.pointerGrab)
          expectedTarget = "grabber";
        if (event.type == KeyPress && c.keyboardGrab)
          expectedTarget = "grabber";
        EXPECT_EQ(trace, std::vector<std::string>{expectedTarget}) << c.state << " " << event.type;
      }
      modal.unmap();  // leaves the modal list
    }
  }
  grabber.setGrab(false, false, None, true);
}

} // namespace
