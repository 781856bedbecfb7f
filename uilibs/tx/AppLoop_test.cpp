// gtest comes before the X headers, whose None and Bool macros it cannot take.
#include <gtest/gtest.h>

#include "uilibs/tx/AppLoop.h"

#include <X11/Xatom.h>
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "base/io/FdIo.h"
#include "base/plat/Timer.h"
#include "testsupport/EventLoop.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/TimerAction.h"
#include "testsupport/ToolkitDisplay.h"
#include "uilibs/tx/XEventDispatch.h"

namespace {

// The descriptor whose reads the recvmsg below counts (-1: none), and the count.
std::atomic<int> countedFd{-1};
std::atomic<int> countedReads{0};

} // namespace

// Every recvmsg of this program, Xlib's included, passes here.
extern "C" ssize_t recvmsg(int fd, struct msghdr* message, int flags) {
  using Recvmsg = ssize_t (*)(int, struct msghdr*, int);
  static Recvmsg real = reinterpret_cast<Recvmsg>(dlsym(RTLD_NEXT, "recvmsg"));
  if (fd == countedFd)
    ++countedReads;
  return real(fd, message, flags);
}

namespace {

using testsupport::TimerAction;

// Counts the root window's property changes and runs an action on each.
class RootWatch : public tx::TXEventHandler {
public:
  explicit RootWatch(std::function<void()> action = {}) : action(std::move(action)) {
    tx::weighRootProperty(XA_WM_NAME);
    tx::weighRootProperty(XA_WM_ICON_NAME);
    tx::selectRootEvents(this, true, PropertyChangeMask);
  }
  ~RootWatch() override { tx::selectRootEvents(this, false, 0); }
  bool handleEvent(XEvent* event) override {
    if (event->type == PropertyNotify &&
        (event->xproperty.atom == XA_WM_NAME || event->xproperty.atom == XA_WM_ICON_NAME)) {
      ++count;
      if (action)
        action();
    }
    return false;
  }
  int count = 0;
  std::function<void()> action;
};

// The property changes a RootWatch counts, made by the given client: two properties in turn, so
// that a full queue does not merge them.
void touchRoot(Display* display, int times = 1) {
  for (int i = 0; i < times; ++i)
    XChangeProperty(display, DefaultRootWindow(display), i % 2 ? XA_WM_ICON_NAME : XA_WM_NAME,
                    XA_STRING, 8, PropModeReplace, reinterpret_cast<const unsigned char*>("x"), 1);
  XSync(display, False);
}

// Ends a loop that would otherwise hang the test: run then returns 99.
class Guard {
public:
  Guard() { timer.start(20000); }
  TimerAction action{[] { os::AppLoop::quit(99); }};
  plat::Timer timer{&action};
};

TEST(AppLoop, AnotherClientsEventEndsTheWait) {
  testsupport::Xvfb& server = testsupport::toolkitDisplay();
  ui::AppLoop loop;
  RootWatch watch([] { os::AppLoop::quit(0); });
  XSync(tx::dpy, False);
  Guard guard;
  // Another process makes the change once the loop is (most likely) waiting.
  pid_t other = testsupport::startChild([&] {
    usleep(200000);
    Display* display = XOpenDisplay(server.displayName().c_str());
    if (!display)
      return 1;
    touchRoot(display);
    return 0;
  });
  EXPECT_EQ(loop.run(), 0);
  EXPECT_EQ(testsupport::waitChild(other).code, 0);
}

TEST(AppLoop, EventsAlreadyReadByXlibAreDispatchedWithoutNewData) {
  Display* client = testsupport::toolkitDisplay().client();
  ui::AppLoop loop;
  RootWatch watch([] { os::AppLoop::quit(0); });
  Guard guard;
  // A timer handler's XSync reads the event into Xlib's queue: the descriptor has nothing left.
  TimerAction sync([&] {
    touchRoot(client);
    XSync(tx::dpy, False);
  });
  plat::Timer timer(&sync);
  timer.start(0);
  EXPECT_EQ(loop.run(), 0);
}

// Passes woken by timers alone, with nothing from the X server, do not read the X connection;
// requests made by a handler are still sent before the loop waits for their events.
TEST(AppLoop, ReadsTheConnectionOnlyWhenItIsReadableAndFlushesBeforeWaiting) {
  testsupport::toolkitDisplay();
  ui::AppLoop loop;
  RootWatch watch([] { os::AppLoop::quit(0); });
  XSync(tx::dpy, False);
  Guard guard;
  const int passes = 50;
  int fired = 0;
  int readsWhenIdle = -1;
  struct Repeat : plat::Timer::Callback {
    explicit Repeat(std::function<bool()> fn) : fn(std::move(fn)) {}
    bool timerExpired(plat::Timer*) override { return fn(); }
    std::function<bool()> fn;
  } tick([&] {
    if (++fired < passes)
      return true;
    readsWhenIdle = countedReads;
    // Left in Xlib's buffer: only the loop's flush can bring the change about.
    XChangeProperty(tx::dpy, DefaultRootWindow(tx::dpy), XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>("x"), 1);
    return false;
  });
  plat::Timer timer(&tick);
  countedReads = 0;
  countedFd = ConnectionNumber(tx::dpy);
  timer.start(1);
  EXPECT_EQ(loop.run(), 0);
  countedFd = -1;
  EXPECT_EQ(fired, passes);
  EXPECT_EQ(watch.count, 1);
  // Xlib reads an idle connection twice per look; a stray event may cost a read or two.
  EXPECT_LE(readsWhenIdle, 4);
}

class QuitOnData : public io::IoHandler {
public:
  void dataAvailable(io::Io*) override { os::AppLoop::quit(5); }
};

TEST(AppLoop, TimersAndOtherDescriptorsEndTheWaitToo) {
  testsupport::toolkitDisplay();
  {
    ui::AppLoop loop;
    Guard guard;
    TimerAction quit([] { os::AppLoop::quit(4); });
    plat::Timer timer(&quit);
    timer.start(10);
    EXPECT_EQ(loop.run(), 4);
  }
  ui::AppLoop loop;
  Guard guard;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto* channel = new io::FdIo(fds[0]);
  QuitOnData handler;
  channel->setHandler(&handler, true);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_EQ(loop.run(), 5);
  channel->setHandler(nullptr, false);
  channel->shutdown(false, false);
  close(fds[1]);
}

TEST(AppLoop, AQuitFromAnXHandlerLetsTheDrainFinishAndCannotBeUndone) {
  Display* client = testsupport::toolkitDisplay().client();
  ui::AppLoop loop;
  RootWatch watch([] { os::AppLoop::quit(7); });
  touchRoot(client, 3);
  XSync(tx::dpy, False);
  EXPECT_EQ(loop.run(), 7);
  EXPECT_EQ(watch.count, 3);
  // Running again returns the first quit's code at once.
  touchRoot(client);
  XSync(tx::dpy, False);
  EXPECT_EQ(loop.run(), 7);
  EXPECT_EQ(watch.count, 3);
  XSync(tx::dpy, True);
}

TEST(AppLoop, AFloodOfXEventsDoesNotKeepTimersWaiting) {
  Display* client = testsupport::toolkitDisplay().client();
  const int flood = 4 * tx::maxEventsPerDrain;
  ui::AppLoop loop;
  Guard guard;
  RootWatch watch;
  watch.action = [&] {
    if (watch.count == flood)
      os::AppLoop::quit(0);
  };
  int seenWhenTimerFired = -1;
  TimerAction note([&] { seenWhenTimerFired = watch.count; });
  plat::Timer timer(&note);
  touchRoot(client, flood);
  XSync(tx::dpy, False);
  timer.start(0);
  EXPECT_EQ(loop.run(), 0);
  EXPECT_EQ(watch.count, flood);
  EXPECT_EQ(seenWhenTimerFired, tx::maxEventsPerDrain);
}

// Offered every event, before the root's handlers.
class EveryEvent : public tx::TXEventHandler {
public:
  explicit EveryEvent(std::function<void(const XEvent&)> action) : action(std::move(action)) {
    tx::addGlobalEventHandler(this, true);
  }
  ~EveryEvent() override { tx::addGlobalEventHandler(this, false); }
  bool handleEvent(XEvent* event) override {
    action(*event);
    return false;
  }
  std::function<void(const XEvent&)> action;
};

// While Xlib's queue is full the loop reads nothing, not even through a flush of the requests a
// handler left (a flush reads too); what waits in the connection is read once the queue has room.
TEST(AppLoop, AFullQueueIsNotReadUntilItHasRoom) {
  Display* client = testsupport::toolkitDisplay().client();
  const int queued = tx::maxQueuedEvents, waiting = tx::maxEventsPerDrain;
  ui::AppLoop loop;
  Guard guard;
  Window window = XCreateSimpleWindow(tx::dpy, tx::rootWindow, 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(tx::dpy, window, PropertyChangeMask);
  XSync(tx::dpy, False);
  while (tx::processXEvents()) {
  }
  int count = 0, readsWhenRoom = -1;
  EveryEvent every([&](const XEvent& event) {
    if (event.xany.window != window)
      return;
    if (++count == 1)
      XNoOp(tx::dpy);
    if (readsWhenRoom < 0 && XQLength(tx::dpy) < tx::maxQueuedEvents)
      readsWhenRoom = countedReads;
    if (count == queued + waiting)
      os::AppLoop::quit(0);
  });
  auto touch = [&](int times) {
    for (int i = 0; i < times; ++i)
      XChangeProperty(client, window, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>("x"), 1);
    XSync(client, False);
  };
  touch(queued);
  XSync(tx::dpy, False);
  ASSERT_EQ(XQLength(tx::dpy), queued);
  touch(waiting);
  countedReads = 0;
  countedFd = ConnectionNumber(tx::dpy);
  EXPECT_EQ(loop.run(), 0);
  countedFd = -1;
  EXPECT_EQ(count, queued + waiting);
  EXPECT_EQ(readsWhenRoom, 0);
  XDestroyWindow(tx::dpy, window);
  XSync(tx::dpy, True);
}

TEST(AppLoop, WithoutADisplayItIsAPlainLoop) {
  testsupport::ChildEnd end = testsupport::runInChild([] {
    tx::dpy = nullptr;
    unsetenv("DISPLAY");
    ui::AppLoopImpl::setNoDisplay();
    ui::AppLoop loop;
    if (tx::dpy || loop.getImpl()->displayManager)
      return 10;
    TimerAction quit([] { os::AppLoop::quit(3); });
    plat::Timer timer(&quit);
    timer.start(0);
    return loop.run();
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 3);
}

TEST(AppLoopDeathTest, GetImplOfAnotherImplementationIsFatal) {
  testsupport::toolkitDisplay();
  ui::AppLoop loop;
  EXPECT_EQ(loop.getImpl(), loop.impl.get());
  loop.impl = std::make_unique<os::AppLoopImpl>();
  // The display manager's connection finishes its shutdown in the next pass.
  testsupport::runLoopIdle(*os::AppLoopImpl::processManager());
  EXPECT_DEATH(loop.getImpl(), "PN2ui11AppLoopImplE is null");
}

} // namespace
