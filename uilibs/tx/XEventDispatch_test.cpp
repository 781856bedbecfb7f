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

#include "testsupport/ParamOverride.h"
#include "testsupport/ToolkitDisplay.h"
#include "uilibs/tx/TXUtil.h"
#include "uilibs/tx/TXWindow.h"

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

// Another client may change root properties as fast as it can: while Xlib's queue is full, those
// changes do not take a place in it, not even when a round trip reads them; the weighed ones,
// however they alternate, still reach the root handlers once the queue is empty, one per property
// at its last change's time, and with room again every change does.
TEST_F(XEventDispatch, RootPropertyChangesNobodyWeighsAreDroppedWhileTheQueueIsFull) {
  Display* client = testsupport::toolkitDisplay().client();
  XSync(tx::dpy, False);
  while (tx::processXEvents()) {
  }
  Recorder root;
  tx::selectRootEvents(&root, true, 0);
  Atom unweighed = XInternAtom(client, "QIV_TEST_UNWEIGHED", False);
  Atom weighed = XInternAtom(client, "QIV_TEST_WEIGHED", False);
  tx::weighRootProperty(weighed);
  auto change = [&](Atom atom, int times) {
    for (int i = 0; i < times; ++i)
      XChangeProperty(client, DefaultRootWindow(client), atom, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>("x"), 1);
  };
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
  tx::selectRootEvents(&root, false, 0);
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
