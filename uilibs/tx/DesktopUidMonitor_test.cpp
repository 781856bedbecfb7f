// The desktop owner against a private Xvfb, with desktop clients run as other users: this test
// program started again as a client (below) that makes windows and waits.

#include <gtest/gtest.h>

#include "uilibs/tx/DesktopUidMonitor.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xdamage.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/io/FdSelectManager.h"
#include "base/os/unix/ProcessEnumerator.h"
#include "testsupport/EventLoop.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/LogCapture.h"
#include "testsupport/TempDir.h"
#include "testsupport/TxDisplayChild.h"
#include "testsupport/WaitFor.h"
#include "testsupport/Xvfb.h"
#include "uilibs/tx/TXUtil.h"
#include "uilibs/tx/XDisplay.h"

namespace {

// Removes the declaration, done at the X server on return: the monitor reads it over a connection
// of its own.
void clearDeclaration() {
  XDeleteProperty(tx::dpy, tx::rootWindow, tx::desktopUidAtom());
  XSync(tx::dpy, False);
}

using testsupport::TempDir;
using testsupport::Xvfb;

constexpr const char* clientSpecEnv = "QIV_TEST_DESKTOP_CLIENT";

// The client's part: makes one small top-level window per entry of spec ("TYPE:PID" separated by
// commas; TYPE normal, dock, dialog or - for none; PID a number or self), says "r" on standard
// output and keeps the windows until standard input ends. "mark:PID" writes the pid on every
// existing top-level window instead, "declare:UID" sets QIV_DESKTOP_UID; "grow:N" makes N
// windows that announce nothing, in batches of 500 under the newest window so far (the first
// 2000 before saying "r", the rest after, until standard input ends); "flood:N" makes a window
// that announces this process, with N children that announce nothing, lowered to the bottom of
// the stack (where a walk begins); "hide:N" makes such a window too and moves every top-level
// window that was there before it into the last of its children (any client may do so).
int playDesktopClient(const char* spec) {
  Display* display = XOpenDisplay(nullptr);
  if (!display)
    return 2;
  Window root = DefaultRootWindow(display);
  Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
  std::stringstream entries(spec);
  std::string entry;
  long growTo = 0;
  while (std::getline(entries, entry, ',')) {
    std::string type = entry.substr(0, entry.find(':'));
    std::string pidText = entry.substr(entry.find(':') + 1);
    long number = atol(pidText.c_str());
    if (type == "grow") {
      growTo = number;
      continue;
    }
    if (type == "declare") {
      XChangeProperty(display, root, XInternAtom(display, "QIV_DESKTOP_UID", False), XA_CARDINAL,
                      32, PropModeReplace, reinterpret_cast<unsigned char*>(&number), 1);
      continue;
    }
    std::vector<Window> topLevel;
    Window rootReturn, parent, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, root, &rootReturn, &parent, &children, &count)) {
      topLevel.assign(children, children + count);
      XFree(children);
    }
    if (type == "flood" || type == "hide") {
      Window w = XCreateSimpleWindow(display, root, 0, 0, 10, 10, 0, 0, 0);
      long pid = getpid();
      XChangeProperty(display, w, pidAtom, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&pid), 1);
      Window last = w;
      for (long i = 0; i < number; i++)
        last = XCreateSimpleWindow(display, w, 0, 0, 1, 1, 0, 0, 0);
      XLowerWindow(display, w);
      if (type == "hide")
        for (Window other : topLevel)
          XReparentWindow(display, other, last, 0, 0);
      continue;
    }
    if (type == "mark") {
      for (Window other : topLevel)
        XChangeProperty(display, other, pidAtom, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&number), 1);
      continue;
    }
    Window w = XCreateSimpleWindow(display, root, 0, 0, 10, 10, 0, 0, 0);
    if (type != "-") {
      std::string name = "_NET_WM_WINDOW_TYPE_" + std::string(type == "normal" ? "NORMAL"
                                                              : type == "dock" ? "DOCK"
                                                                               : "DIALOG");
      long atom = static_cast<long>(XInternAtom(display, name.c_str(), False));
      XChangeProperty(display, w, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                      PropModeReplace, reinterpret_cast<unsigned char*>(&atom), 1);
    }
    long pid = pidText == "self" ? getpid() : number;
    XChangeProperty(display, w, pidAtom, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
  }
  Window newest = root;
  long made = 0;
  // Also ends when standard input does.
  auto grow = [&](long until) {
    pollfd input{0, POLLIN, 0};
    while (made < until && poll(&input, 1, 0) == 0) {
      Window parent = newest;
      for (int i = 0; i < 500; i++, made++)
        newest = XCreateSimpleWindow(display, parent, 0, 0, 1, 1, 0, 0, 0);
      XSync(display, False);
    }
  };
  grow(std::min(growTo, 2000L));
  XSync(display, False);
  if (write(1, "r", 1) != 1)
    return 3;
  grow(growTo);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  XCloseDisplay(display);
  return 0;
}

[[maybe_unused]] const bool playingClient = [] {
  if (const char* spec = getenv(clientSpecEnv))
    _exit(playDesktopClient(spec));
  return false;
}();

// This program run as a desktop client by another user, with its own environment.
class DesktopClient {
public:
  DesktopClient(const Xvfb& server, uid_t uid, const std::string& xauthority,
                const std::string& windows) {
    int toClient[2], fromClient[2];
    if (pipe2(toClient, O_CLOEXEC) != 0 || pipe2(fromClient, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    char exe[4096];
    ssize_t len = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (len <= 0)
      throw std::runtime_error("readlink");
    exe[len] = '\0';
    std::vector<std::string> env = {"DISPLAY=" + server.displayName(),
                                    std::string(clientSpecEnv) + "=" + windows};
    if (!xauthority.empty())
      env.push_back("XAUTHORITY=" + xauthority);
    pid = fork();
    if (pid == 0) {
      dup2(toClient[0], 0);
      dup2(fromClient[1], 1);
      std::vector<char*> envp;
      for (std::string& e : env)
        envp.push_back(e.data());
      envp.push_back(nullptr);
      char* argv[] = {exe, nullptr};
      if (setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 &&
          setresuid(uid, uid, uid) == 0)
        execve(exe, argv, envp.data());
      _exit(127);
    }
    close(toClient[0]);
    close(fromClient[1]);
    input = toClient[1];
    char ready = 0;
    bool ok = read(fromClient[0], &ready, 1) == 1 && ready == 'r';
    close(fromClient[0]);
    if (!ok)
      throw std::runtime_error("the desktop client did not start");
  }
  ~DesktopClient() {
    close(input);
    int status;
    waitpid(pid, &status, 0);
  }
  DesktopClient(const DesktopClient&) = delete;
  DesktopClient& operator=(const DesktopClient&) = delete;

  pid_t pid = -1;

private:
  int input = -1;
};

constexpr uid_t userA = 4321;
constexpr uid_t userB = 4322;

testsupport::XvfbOptions smallScreen() {
  testsupport::XvfbOptions options;
  options.width = 320;
  options.height = 240;
  return options;
}

struct Reports : tx::DesktopUidMonitor::Callback {
  void desktopUidChanged(int uid) override { uids.push_back(uid); }
  std::vector<int> uids;
};

// Of two processes, the one listed first in /proc: the monitor counts in that order, so the first
// process of a user decides a tie and names the XAUTHORITY that a later one is compared with.
// Process ids, and with them that order, follow the order of starting only until they wrap.
pid_t firstInProc(pid_t one, pid_t other) {
  for (os::ProcessEnumerator process; process.next();)
    if (process.pid == one || process.pid == other)
      return process.pid;
  return -1;
}

// A file of user A's, as the XAUTHORITY of its desktop processes.
std::string xauthOf(const TempDir& dir, const std::string& name, uid_t uid) {
  std::string path = dir.write(name, "");
  if (chown(path.c_str(), uid, uid) != 0)
    throw std::runtime_error("chown");
  return path;
}

TEST(DesktopUidMonitorTest, TheOwnerIsTheUserTheServerKnowsBehindTheWindows) {
  Xvfb xvfb(smallScreen());
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  std::string xauthA = xauthOf(dir, "a", userA);
  std::string xauthA2 = xauthOf(dir, "a2", userA);
  std::string xauthRoot = dir.write("root", "");
  testsupport::onDisplayInChild(xvfb, [&] {
    testsupport::LogRouting routing("DesktopUidMonitor:testlog:100");
    io::FdSelectManager manager(true);
    Reports reports;
    tx::DesktopUidMonitor monitor(&reports);
    EXPECT_EQ(monitor.getDesktopUid(), -1);

    {
      // A dialog does not count; a window without a type does.
      DesktopClient a(xvfb, userA, xauthA, "normal:self,-:self,dialog:self");
      EXPECT_EQ(monitor.getDesktopUid(), static_cast<int>(userA));
      EXPECT_STREQ(monitor.xauthFile.get(), xauthA.c_str());
      EXPECT_EQ(monitor.windowPids, std::set<int>{a.pid});

      // Two processes of A's with different files: none is passed on.
      DesktopClient a2(xvfb, userA, xauthA2, "normal:self");
      EXPECT_EQ(monitor.getDesktopUid(), static_cast<int>(userA));
      EXPECT_EQ(monitor.xauthFile.get(), nullptr);
      std::vector<std::string> lines = testsupport::testLog().linesOf("DesktopUidMonitor");
      ASSERT_FALSE(lines.empty());
      bool aFirst = firstInProc(a.pid, a2.pid) == a.pid;
      EXPECT_EQ(lines.back(), "100|xauthFile mismatch: " + (aFirst ? xauthA : xauthA2) +
                                  " != " + (aFirst ? xauthA2 : xauthA));
    }
    {
      // A file of another user's is no hint.
      DesktopClient a(xvfb, userA, xauthRoot, "normal:self");
      EXPECT_EQ(monitor.getDesktopUid(), static_cast<int>(userA));
      EXPECT_EQ(monitor.xauthFile.get(), nullptr);

      // B's windows claim to be init's, which would come first and make root the owner; the
      // server says they are B's: one process each, and the first in /proc wins the tie. A pid
      // of 0 counts for none.
      DesktopClient b(xvfb, userB, "", "normal:1,dock:1,-:0");
      const int tieWinner = static_cast<int>(firstInProc(a.pid, b.pid) == a.pid ? userA : userB);
      EXPECT_EQ(monitor.getDesktopUid(), tieWinner);
      EXPECT_EQ(monitor.windowPids, (std::set<int>{a.pid, b.pid}));

      // A declared owner is believed only when the user has a desktop process on the display.
      struct Case {
        unsigned declared;
        int owner;
      };
      for (const Case& c : {Case{0, tieWinner}, Case{4444, tieWinner},
                            Case{userB, static_cast<int>(userB)}, Case{0xFFFFFFFF, tieWinner}}) {
        tx::writeDesktopUidProperty(c.declared);
        EXPECT_EQ(tx::readDesktopUidProperty(), static_cast<int>(c.declared));
        EXPECT_EQ(monitor.getDesktopUid(), c.owner) << c.declared;
        EXPECT_EQ(monitor.xauthFile.get(), nullptr);
      }
      clearDeclaration();
      EXPECT_EQ(tx::readDesktopUidProperty(), -1);
    }
  });
}

TEST(DesktopUidMonitorTest, OurOwnWindowsVoteForNobodyWhateverPidAnotherClientWritesOnThem) {
  Xvfb xvfb(smallScreen());
  testsupport::onDisplayInChild(xvfb, [&] {
    io::FdSelectManager manager(true);
    Reports reports;
    tx::DesktopUidMonitor monitor(&reports);
    XCreateSimpleWindow(tx::dpy, tx::rootWindow, 0, 0, 10, 10, 0, 0, 0);
    XSync(tx::dpy, False);
    // Another user marks every top-level window, ours included, with our pid and declares root.
    DesktopClient attacker(xvfb, userB, "", "mark:" + std::to_string(getpid()) + ",declare:0");
    EXPECT_EQ(tx::readDesktopUidProperty(), 0);
    EXPECT_EQ(monitor.getDesktopUid(), -1);
    EXPECT_TRUE(monitor.windowPids.empty());
  });
}

TEST(DesktopUidMonitorTest, WithoutTheServersWordOnlyItsOwnUserIsBelievedAndNeverRoot) {
  testsupport::XvfbOptions options = smallScreen();
  options.disabledExtensions = {"X-Resource"};
  Xvfb xvfb(options);
  testsupport::onDisplayInChild(xvfb, [&] {
    io::FdSelectManager manager(true);
    Reports reports;
    tx::DesktopUidMonitor monitor(&reports);
    // This X server runs as root, so neither a vote nor a declaration can be checked.
    DesktopClient a(xvfb, userA, "", "normal:self");
    EXPECT_EQ(monitor.getDesktopUid(), -1);
    EXPECT_EQ(monitor.windowPids, std::set<int>{a.pid});
    for (unsigned declared : {0u, userA}) {
      tx::writeDesktopUidProperty(declared);
      EXPECT_EQ(monitor.getDesktopUid(), -1) << declared;
    }
  });
}

// The report of a change of the root property name, as the server would send it.
XEvent rootPropertyChange(const char* name) {
  XEvent event{};
  event.type = PropertyNotify;
  event.xproperty.window = tx::rootWindow;
  event.xproperty.atom = XInternAtom(tx::dpy, name, False);
  return event;
}

TEST(DesktopUidMonitorTest, ChangesArmChecksOneSecondApartUntilTheOwnerChanges) {
  Xvfb xvfb(smallScreen());
  testsupport::onDisplayInChild(xvfb, [&] {
    io::FdSelectManager manager(true);
    Reports reports;
    tx::DesktopUidMonitor monitor(&reports);
    XEvent active = rootPropertyChange("_NET_ACTIVE_WINDOW");
    XEvent session = rootPropertyChange("_NET_SUPPORTING_WM_CHECK");

    // A session change before any report arms a series; the first check still runs at once
    // and, finding no change, waits a second before the next (the walks of this display are far
    // within their budget).
    EXPECT_FALSE(monitor.handleEvent(&session));
    EXPECT_EQ(monitor.retries, 5);
    testsupport::runLoopIdle(manager);
    EXPECT_TRUE(reports.uids.empty());
    EXPECT_EQ(monitor.retries, 4);
    ASSERT_NE(monitor.checkTimer.manager, nullptr);
    EXPECT_EQ(monitor.checkTimer.interval, 1000);

    DesktopClient a(xvfb, userA, "", "normal:self");
    ASSERT_TRUE(testsupport::runLoopUntil(manager, [&] { return !reports.uids.empty(); }));
    EXPECT_EQ(reports.uids, std::vector<int>{static_cast<int>(userA)});
    EXPECT_EQ(monitor.checkTimer.manager, nullptr);

    // After a report only session properties and the declaration count.
    monitor.handleEvent(&active);
    EXPECT_EQ(monitor.checkTimer.manager, nullptr);
    Display* other = XOpenDisplay(xvfb.displayName().c_str());
    ASSERT_NE(other, nullptr);
    long uid = userA;
    XChangeProperty(other, DefaultRootWindow(other), XInternAtom(other, "QIV_DESKTOP_UID", False),
                    XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&uid), 1);
    XSync(other, False);
    ASSERT_TRUE(testsupport::runLoopUntil(manager, [&] {
      tx::processXEvents();
      return monitor.checkTimer.manager != nullptr;
    }));
    EXPECT_EQ(monitor.retries, 5);
    // The same owner all along: five checks, then quiet (a loaded machine may take a walk
    // through several turns of the loop).
    ASSERT_TRUE(testsupport::runLoopUntil(
        manager, [&] { return !monitor.checkTimer.manager && !monitor.walking; },
        4 * testsupport::waitLimitMs));
    EXPECT_EQ(monitor.retries, 0);
    EXPECT_EQ(reports.uids.size(), 1u);
    XCloseDisplay(other);
  });
}

// Sees every event dispatched to the toolkit: damage reports and changes of one root property.
struct EventCounter : tx::TXEventHandler {
  bool handleEvent(XEvent* event) override {
    damage += event->type == damageEventBase + XDamageNotify;
    changes += event->type == PropertyNotify && event->xproperty.atom == atom;
    return false;
  }
  int damageEventBase = 0;
  Atom atom = None;
  int damage = 0;
  int changes = 0;
};

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Signs that the owner may have changed arm a series of checks, the first within a second:
// session properties, a new declaration, and while nobody is found, a new top-level window (the
// number of the root's children is looked at once a second) or a new client list of the window
// manager. Other root events arm nothing, and handling any of them makes no round trip: the
// declaration is read once, in the timers of the turn. Windows coming, going, mapped and
// unmapped reach this client as no event at all, however fast another client makes them.
TEST(DesktopUidMonitorTest, SignsArmASeriesWithinASecondAndOtherRootEventsNothing) {
  Xvfb xvfb(smallScreen());
  testsupport::onDisplayInChild(xvfb, [&] {
    io::FdSelectManager manager(true);
    Reports reports;
    tx::DesktopUidMonitor monitor(&reports);
    testsupport::runLoopIdle(manager);
    ASSERT_EQ(reports.uids, std::vector<int>{-1});
    ASSERT_EQ(monitor.walks, 1u);

    // This client takes a report of every drawing, as capture does, while another draws and
    // changes a root property that names no session (as window managers do all the time).
    EventCounter counter;
    int errorBase;
    ASSERT_TRUE(XDamageQueryExtension(tx::dpy, &counter.damageEventBase, &errorBase));
    Damage damage = XDamageCreate(tx::dpy, tx::rootWindow, XDamageReportRawRectangles);
    Display* other = XOpenDisplay(xvfb.displayName().c_str());
    ASSERT_NE(other, nullptr);
    Window root = DefaultRootWindow(other);
    GC gc = XCreateGC(other, root, 0, nullptr);
    // Dispatched, timers not yet run.
    auto change = [&](const char* name, long value = 1) {
      counter.atom = XInternAtom(tx::dpy, name, False);
      counter.changes = 0;
      XChangeProperty(other, root, XInternAtom(other, name, False), XA_CARDINAL, 32,
                      PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
      XSync(other, False);
      return testsupport::runLoopUntil(manager, [&] {
        tx::processXEvents();
        return counter.changes > 0;
      });
    };
    auto quiet = [&] {
      monitor.checkTimer.stop();
      monitor.retries = 0;
    };
    tx::addGlobalEventHandler(&counter, true);
    for (int i = 0; i < 20; i++) {
      XSetForeground(other, gc, static_cast<unsigned long>(i) * 0x0a0b0c);
      XFillRectangle(other, root, gc, i, i, 50, 50);
      ASSERT_TRUE(change("_NET_ACTIVE_WINDOW"));
    }
    EXPECT_GE(counter.damage, 20);
    EXPECT_EQ(monitor.checkTimer.manager, nullptr);
    EXPECT_EQ(monitor.walks, 1u);

    // With nobody found, each sign arms a series a second ahead; a later one leaves it as it is.
    XEvent created{};
    created.type = CreateNotify;
    created.xcreatewindow.window = tx::rootWindow;
    created.xcreatewindow.parent = tx::rootWindow;
    for (const char* sign : {"RESOURCE_MANAGER", "_NET_CLIENT_LIST", "top-level window"}) {
      SCOPED_TRACE(sign);
      quiet();
      if (std::string(sign) == "top-level window") {
        XCreateSimpleWindow(other, root, 0, 0, 10, 10, 0, 0, 0);
        XSync(other, False);
        ASSERT_TRUE(testsupport::runLoopUntil(manager, [&] {
          tx::processXEvents();
          return monitor.checkTimer.manager != nullptr;
        }));
      } else {
        ASSERT_TRUE(change(sign));
      }
      ASSERT_NE(monitor.checkTimer.manager, nullptr);
      EXPECT_EQ(monitor.checkTimer.interval, 1000);
      EXPECT_EQ(monitor.retries, 5);
      int64_t due = monitor.checkTimer.remaining();
      ASSERT_TRUE(change("_NET_SUPPORTED"));
      EXPECT_LE(monitor.checkTimer.remaining(), due);
    }
    struct WindowEvents : tx::TXEventHandler {
      bool handleEvent(XEvent* event) override {
        count += event->type >= CreateNotify && event->type <= ReparentNotify;
        return false;
      }
      int count = 0;
    } windowEvents;
    tx::addGlobalEventHandler(&windowEvents, true);
    Window one = XCreateSimpleWindow(other, root, 0, 0, 10, 10, 0, 0, 0);
    for (int i = 0; i < 5000; i++) {
      XDestroyWindow(other, XCreateSimpleWindow(other, root, 0, 0, 10, 10, 0, 0, 0));
      XMapWindow(other, one);
      XUnmapWindow(other, one);
    }
    XSync(other, False);
    XSync(tx::dpy, False);
    tx::processXEvents();
    EXPECT_EQ(windowEvents.count, 0);
    tx::addGlobalEventHandler(&windowEvents, false);
    // The root has another child now, which the next look at their number would take as a sign
    // (on a loaded machine, in the middle of the cases below): taken as it is, no sign.
    monitor.rootChildren = -1;

    // The declaration: its events cost no request; the read in the turn's timers finds a new
    // value, a sign, or the value it had, none.
    XEvent declaration = rootPropertyChange("QIV_DESKTOP_UID");
    struct Case {
      long value;
      bool sign;
    };
    for (const Case& c : {Case{4444, true}, Case{4444, false}, Case{4445, true}}) {
      SCOPED_TRACE(c.value);
      quiet();
      ASSERT_TRUE(change("QIV_DESKTOP_UID", c.value));
      unsigned long requests = NextRequest(tx::dpy);
      for (int i = 0; i < 100; i++)
        monitor.handleEvent(&declaration);
      EXPECT_EQ(NextRequest(tx::dpy), requests);
      EXPECT_EQ(monitor.checkTimer.manager, nullptr);
      testsupport::runLoopIdle(manager);
      EXPECT_EQ(monitor.declaredUid, c.value);
      ASSERT_EQ(monitor.checkTimer.manager != nullptr, c.sign);
      if (c.sign) {
        EXPECT_EQ(monitor.checkTimer.interval, 1000);
        EXPECT_EQ(monitor.retries, 5);
      }
    }
    XDeleteProperty(other, root, XInternAtom(other, "QIV_DESKTOP_UID", False));

    // Once a user is found, windows and the client list are no signs.
    DesktopClient a(xvfb, userA, "", "normal:self");
    monitor.recheck(1);
    ASSERT_TRUE(testsupport::runLoopUntil(manager, [&] { return reports.uids.size() == 2; }));
    ASSERT_EQ(reports.uids.back(), static_cast<int>(userA));
    quiet();
    monitor.handleEvent(&created);
    ASSERT_TRUE(change("_NET_CLIENT_LIST"));
    EXPECT_EQ(monitor.checkTimer.manager, nullptr);
    ASSERT_TRUE(change("_NET_SUPPORTING_WM_CHECK"));
    EXPECT_NE(monitor.checkTimer.manager, nullptr);

    tx::addGlobalEventHandler(&counter, false);
    XDamageDestroy(tx::dpy, damage);
    XFreeGC(other, gc);
    XCloseDisplay(other);
  });
}

// Fires once in every turn of the loop.
struct PassCounter : plat::Timer::Callback {
  bool timerExpired(plat::Timer*) override {
    passes++;
    timer.start(0);
    return false;
  }
  plat::Timer timer{this};
  int passes = 0;
};

// Windows of the client other that announce nothing: topLevel top-level windows with nine children
// each.
void makeQuietWindows(Display* other, int topLevel) {
  for (int i = 0; i < topLevel; i++) {
    Window top = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 10, 10, 0, 0, 0);
    for (int j = 0; j < 9; j++)
      XCreateSimpleWindow(other, top, 0, 0, 5, 5, 0, 0, 0);
  }
  XSync(other, False);
}

TEST(DesktopUidMonitorTest, AWalkOfAThousandWindowsLeavesTheLoopTurnsAndStillFindsTheOwner) {
  Xvfb xvfb(smallScreen());
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  std::string xauthA = xauthOf(dir, "a", userA);
  testsupport::onDisplayInChild(xvfb, [&] {
    // A thousand windows of another client's that announce nothing beside the one window of
    // A's: the owner is known at the end of the walk.
    Display* other = XOpenDisplay(xvfb.displayName().c_str());
    ASSERT_NE(other, nullptr);
    makeQuietWindows(other, 100);
    DesktopClient a(xvfb, userA, xauthA, "normal:self");

    io::FdSelectManager manager(true);
    PassCounter counter;
    counter.timer.start(0);
    Reports reports;
    tx::DesktopUidMonitor monitor(&reports);
    XEvent session = rootPropertyChange("_NET_SUPPORTING_WM_CHECK");
    // A session change in the middle of the walk is taken after it, not by a walk beside it.
    bool changed = false;
    int passesToReport = 0;
    ASSERT_TRUE(testsupport::runLoopUntil(manager, [&] {
      if (!changed && counter.passes >= 2 && reports.uids.empty()) {
        changed = true;
        monitor.handleEvent(&session);
      }
      passesToReport = counter.passes;
      return !reports.uids.empty();
    }));
    EXPECT_GE(passesToReport, 3);
    EXPECT_EQ(reports.uids, std::vector<int>{static_cast<int>(userA)});
    EXPECT_STREQ(monitor.xauthFile.get(), xauthA.c_str());
    EXPECT_EQ(monitor.walks, 1u);
    EXPECT_TRUE(changed);
    EXPECT_NE(monitor.checkTimer.manager, nullptr);
    EXPECT_EQ(monitor.retries, 5);

    // A monitor ended halfway through its walk leaves nothing behind that would still run.
    Reports endedReports;
    auto ended = std::make_unique<tx::DesktopUidMonitor>(&endedReports);
    int before = counter.passes;
    ASSERT_TRUE(testsupport::runLoopUntil(manager, [&] { return counter.passes >= before + 2; }));
    EXPECT_EQ(ended->walks, 1u);
    EXPECT_TRUE(endedReports.uids.empty());
    ended.reset();
    before = counter.passes;
    ASSERT_TRUE(testsupport::runLoopUntil(manager, [&] { return counter.passes >= before + 10; }));
    EXPECT_TRUE(endedReports.uids.empty());
    XCloseDisplay(other);
  });
}

// The monitor's log lines so far that begin with start and end with end.
int monitorLines(const std::string& start, const std::string& end = "") {
  int count = 0;
  for (const std::string& line : testsupport::testLog().linesOf("DesktopUidMonitor"))
    count += line.rfind(start, 0) == 0 && line.size() >= start.size() + end.size() &&
             line.compare(line.size() - end.size(), end.size(), end) == 0;
  return count;
}

// The line of a walk cut short whose votes decided nothing.
std::string undecidedWalk(int standing) {
  return "30|Walk of the display did not see every window: its count decides nothing, desktop "
         "user stays " +
         std::to_string(standing);
}

TEST(DesktopUidMonitorTest, AWalkEndsAtItsBoundsWhenAClientKeepsAddingWindowsAhead) {
  Xvfb xvfb(smallScreen());
  testsupport::onDisplayInChild(xvfb, [&] {
    testsupport::LogRouting routing("DesktopUidMonitor:testlog:100");
    // A's window, then windows of one client that keep coming below the newest one, always more
    // than the walk has left.
    DesktopClient a(xvfb, userA, "", "normal:self");
    DesktopClient grower(xvfb, userB, "", "grow:100000");
    io::FdSelectManager manager(true);
    // Only the overall bound ends the walk; past its share the grower's windows are listed, not
    // read. Such a walk has not seen the whole display: A's one vote decides nothing, A's
    // declaration does, as soon as the walk finds A's window.
    for (int perClient : {10000, 100}) {
      for (bool declared : {false, true}) {
        SCOPED_TRACE(std::to_string(perClient) + (declared ? " declared" : ""));
        if (declared)
          tx::writeDesktopUidProperty(userA);
        else
          clearDeclaration();
        testsupport::testLog().lines.clear();
        Reports reports;
        tx::DesktopUidMonitor monitor(&reports);
        monitor.walk.windowsPerClient = perClient;
        monitor.walk.windowsPerWalk = 1000;
        ASSERT_TRUE(testsupport::runLoopUntil(manager, [&] { return !reports.uids.empty(); }));
        EXPECT_EQ(reports.uids, std::vector<int>{declared ? static_cast<int>(userA) : -1});
        EXPECT_EQ(monitor.walks, 1u);
        EXPECT_FALSE(monitor.walking);
        EXPECT_EQ(monitor.walk.cutShort, !declared);
        if (declared) {
          EXPECT_LT(monitor.walk.windowsSeen, 1000);
        } else {
          EXPECT_EQ(monitor.walk.windowsSeen, 1000);
          EXPECT_EQ(monitorLines("30|Walk of the display ended after 1000 windows"), 1);
          EXPECT_EQ(monitorLines(undecidedWalk(-1)), 1);
          EXPECT_EQ(monitorLines("30|Walk of the display reads no further windows of client 0x",
                                 " after 100"),
                    perClient == 100 ? 1 : 0);
        }
      }
    }
  });
}

// A client's share bounds only how many of its windows are read: the walk still lists the
// client's further windows and weighs the windows of others placed inside them. Only the overall
// bound leaves a walk that has not seen the whole display; its count of votes decides nothing,
// and what it did see counts only where it is a fact: a declared user whose desktop window it
// found. Windows nearer the root come first, from the top of the stack down, so a crowd at the
// bottom of the stack hides none of the windows above it.
TEST(DesktopUidMonitorTest, OnlyTheOverallBoundCutsAWalkAndThenOnlyWhatItSawCounts) {
  Xvfb xvfb(smallScreen());
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  std::string xauthA = xauthOf(dir, "a", userA);
  testsupport::onDisplayInChild(xvfb, [&] {
    testsupport::LogRouting routing("DesktopUidMonitor:testlog:100");
    // A runs the desktop with three processes; B's client hides the windows of the first two
    // inside the last of its window's 150 children, at the bottom of the stack; A's third window
    // and one of another process of B's lie on top. Seen whole, A has three votes and B two.
    auto a1 = std::make_unique<DesktopClient>(xvfb, userA, xauthA, "normal:self");
    auto a2 = std::make_unique<DesktopClient>(xvfb, userA, xauthA, "normal:self");
    DesktopClient hider(xvfb, userB, "", "hide:150");
    auto a3 = std::make_unique<DesktopClient>(xvfb, userA, xauthA, "normal:self");
    DesktopClient b(xvfb, userB, "", "normal:self");
    io::FdSelectManager manager(true);
    const int nobody = -1, a = static_cast<int>(userA);
    struct Case {
      int perClient;
      int perWalk;
      int declared;
      int owner;
    };
    // The first check of a monitor, without a verdict before it. Past the hider's share the walk
    // finds A's hidden windows; the overall bound ends it in the hider's windows, after A's third
    // (which confirms A's declaration).
    for (const Case& c :
         {Case{100, 50000, nobody, a}, Case{10000, 100, nobody, nobody}, Case{10000, 100, a, a}}) {
      SCOPED_TRACE("share " + std::to_string(c.perClient) + " declared " +
                   std::to_string(c.declared));
      if (c.declared != nobody)
        tx::writeDesktopUidProperty(static_cast<unsigned>(c.declared));
      else
        clearDeclaration();
      Reports reports;
      tx::DesktopUidMonitor monitor(&reports);
      monitor.walk.windowsPerClient = c.perClient;
      monitor.walk.windowsPerWalk = c.perWalk;
      ASSERT_TRUE(testsupport::runLoopUntil(manager, [&] { return !reports.uids.empty(); }));
      EXPECT_EQ(reports.uids, std::vector<int>{c.owner});
      bool byVotes = c.perWalk == 50000;
      if (c.declared == nobody) {
        EXPECT_EQ(monitor.walk.cutShort, !byVotes);
      }
      EXPECT_STREQ(monitor.xauthFile.get(), byVotes ? xauthA.c_str() : nullptr);
      // Every window, those past the hider's share too: its own 151, A's three and B's.
      if (byVotes) {
        EXPECT_EQ(monitor.walk.windowsSeen, 151 + 4);
      }
    }
    clearDeclaration();
  });
}

// Runs one check of the monitor to its end.
bool checked(io::FdSelectManager& manager, tx::DesktopUidMonitor& monitor) {
  unsigned walks = monitor.walks;
  monitor.recheck(1);
  return testsupport::runLoopUntil(manager,
                                   [&] { return monitor.walks == walks + 1 && !monitor.walking; });
}

// A verdict from a whole walk stands, with its XAUTHORITY, through walks cut short while every
// desktop window they find is of its user; one that also finds another user's, whose session may
// have begun, reports nobody, and never hands the XAUTHORITY on.
TEST(DesktopUidMonitorTest, AWalkCutShortKeepsTheStandingUserOnlyWhileItSeesNoOtherUsersWindow) {
  Xvfb xvfb(smallScreen());
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  std::string xauthA = xauthOf(dir, "a", userA);
  testsupport::onDisplayInChild(xvfb, [&] {
    testsupport::LogRouting routing("DesktopUidMonitor:testlog:100");
    Display* other = XOpenDisplay(xvfb.displayName().c_str());
    ASSERT_NE(other, nullptr);
    makeQuietWindows(other, 20);
    DesktopClient a(xvfb, userA, xauthA, "normal:self");
    io::FdSelectManager manager(true);
    Reports reports;
    tx::DesktopUidMonitor monitor(&reports);
    const int uidA = static_cast<int>(userA);
    ASSERT_TRUE(testsupport::runLoopUntil(manager, [&] { return !reports.uids.empty(); }));
    ASSERT_EQ(reports.uids, std::vector<int>{uidA});
    ASSERT_FALSE(monitor.walk.cutShort);

    monitor.walk.windowsPerWalk = 50;
    testsupport::testLog().lines.clear();
    ASSERT_TRUE(checked(manager, monitor));
    EXPECT_TRUE(monitor.walk.cutShort);
    EXPECT_EQ(reports.uids, std::vector<int>{uidA});
    EXPECT_STREQ(monitor.xauthFile.get(), xauthA.c_str());
    EXPECT_EQ(monitorLines(undecidedWalk(uidA)), 1);

    // B's session begins while a window of A's is still there.
    DesktopClient b(xvfb, userB, "", "normal:self");
    testsupport::testLog().lines.clear();
    ASSERT_TRUE(checked(manager, monitor));
    EXPECT_TRUE(monitor.walk.cutShort);
    EXPECT_EQ(monitor.windowPids.count(a.pid), 1u);
    EXPECT_EQ(reports.uids, (std::vector<int>{uidA, -1}));
    EXPECT_EQ(monitor.xauthFile.get(), nullptr);
    EXPECT_EQ(monitorLines("30|Walk of the display did not see every window: its count decides "
                           "nothing, and the desktop windows it found are not all of user " +
                           std::to_string(uidA) + ": desktop user is -1"),
              1);
    XCloseDisplay(other);
  });
}

// Frames, mapped, around every top-level window that announces a process, each window mapped
// inside its frame: what a window manager does.
void frameDesktopWindows(Display* wm) {
  Window root = DefaultRootWindow(wm);
  Atom pidAtom = XInternAtom(wm, "_NET_WM_PID", False);
  Window rootReturn, parent, *children = nullptr;
  unsigned count = 0;
  ASSERT_TRUE(XQueryTree(wm, root, &rootReturn, &parent, &children, &count));
  std::vector<Window> topLevel(children, children + count);
  XFree(children);
  for (Window w : topLevel) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(wm, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) != Success ||
        !data)
      continue;
    XFree(data);
    Window frame = XCreateSimpleWindow(wm, root, 0, 0, 20, 20, 0, 0, 0);
    XReparentWindow(wm, w, frame, 1, 1);
    XMapWindow(wm, w);
    XMapWindow(wm, frame);
  }
  XSync(wm, False);
}

// A window manager puts the desktop's windows into its frames, one level below the root; a
// client's crowd of unmapped top-level windows, more than a walk visits, comes before them when
// the walk goes one level after the other, but not when it goes into mapped windows first.
TEST(DesktopUidMonitorTest, AWalkMeetsTheMappedWindowsAndWhatIsInsideThemBeforeUnmappedOnes) {
  Xvfb xvfb(smallScreen());
  testsupport::onDisplayInChild(xvfb, [&] {
    testsupport::LogRouting routing("DesktopUidMonitor:testlog:100");
    const int uidA = static_cast<int>(userA);
    struct Case {
      int perClient;
      int perWalk;
    };
    // Small, then at the real bounds.
    for (const Case& c : {Case{100, 1000}, Case{10000, 50000}}) {
      SCOPED_TRACE(c.perWalk);
      Display* crowd = XOpenDisplay(xvfb.displayName().c_str());
      ASSERT_NE(crowd, nullptr);
      for (int i = 0; i <= c.perWalk; i++)
        XCreateSimpleWindow(crowd, DefaultRootWindow(crowd), 0, 0, 1, 1, 0, 0, 0);
      XSync(crowd, False);
      DesktopClient a(xvfb, userA, "", "normal:self");
      Display* wm = XOpenDisplay(xvfb.displayName().c_str());
      ASSERT_NE(wm, nullptr);
      frameDesktopWindows(wm);

      io::FdSelectManager manager(true);
      Reports reports;
      tx::DesktopUidMonitor monitor(&reports);
      monitor.walk.windowsPerClient = c.perClient;
      monitor.walk.windowsPerWalk = c.perWalk;
      // Declared: the walk finds A's window, and that settles it.
      tx::writeDesktopUidProperty(userA);
      EXPECT_EQ(monitor.getDesktopUid(), uidA);
      EXPECT_EQ(monitor.windowPids, std::set<int>{a.pid});
      clearDeclaration();
      if (c.perWalk == 1000) {
        // Not declared: the standing verdict of a whole walk stays through a walk cut short
        // that finds A's window and no other.
        monitor.walk.windowsPerWalk = 50000;
        ASSERT_TRUE(testsupport::runLoopUntil(manager, [&] { return !reports.uids.empty(); }));
        ASSERT_EQ(reports.uids, std::vector<int>{uidA});
        monitor.walk.windowsPerWalk = c.perWalk;
        ASSERT_TRUE(checked(manager, monitor));
        EXPECT_TRUE(monitor.walk.cutShort);
        EXPECT_EQ(monitor.windowPids, std::set<int>{a.pid});
        EXPECT_EQ(reports.uids, std::vector<int>{uidA});
      }
      XCloseDisplay(wm);
      XCloseDisplay(crowd);
    }
  });
}

// Runs the loop, X events included, until done holds.
bool runWithX(io::FdSelectManager& manager, const std::function<bool()>& done,
              int limitMs = testsupport::waitLimitMs) {
  return testsupport::runLoopUntil(
      manager,
      [&] {
        tx::processXEvents();
        return done();
      },
      limitMs);
}

// Changes a root property through the client other.
void setRootProperty(Display* other, const char* name, long value = 1) {
  XChangeProperty(other, DefaultRootWindow(other), XInternAtom(other, name, False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
  XSync(other, False);
}

// A change of user beside a client with ten thousand windows: the check that the new session
// asks for comes within a second, as the walks of such a display fit in their budget many times
// over.
TEST(DesktopUidMonitorTest, AChangeOfUserBesideTenThousandWindowsIsCheckedWithinASecond) {
  Xvfb xvfb(smallScreen());
  testsupport::onDisplayInChild(xvfb, [&] {
    auto a = std::make_unique<DesktopClient>(xvfb, userA, "", "normal:self");
    Display* other = XOpenDisplay(xvfb.displayName().c_str());
    ASSERT_NE(other, nullptr);
    makeQuietWindows(other, 1000);
    io::FdSelectManager manager(true);
    Reports reports;
    tx::DesktopUidMonitor monitor(&reports);
    ASSERT_TRUE(testsupport::runLoopUntil(manager, [&] { return !reports.uids.empty(); }));
    ASSERT_EQ(reports.uids, std::vector<int>{static_cast<int>(userA)});
    ASSERT_FALSE(monitor.walk.cutShort);

    // B logs in: a desktop process, then a session property; A's last process ends.
    DesktopClient b(xvfb, userB, "", "normal:self");
    setRootProperty(other, "_NET_SUPPORTED");
    ASSERT_TRUE(runWithX(manager, [&] { return monitor.checkTimer.manager != nullptr; }));
    EXPECT_EQ(monitor.checkTimer.interval, 1000) << "a walk cost " << monitor.walkCostUs << " us";
    a.reset();
    ASSERT_TRUE(runWithX(manager, [&] { return reports.uids.back() == static_cast<int>(userB); }));
    // Nobody in between when the look at A's processes came before the walk.
    std::vector<int> direct{static_cast<int>(userA), static_cast<int>(userB)};
    std::vector<int> viaNobody{static_cast<int>(userA), -1, static_cast<int>(userB)};
    EXPECT_TRUE(reports.uids == direct || reports.uids == viaNobody) << testing::PrintToString(reports.uids);
    XCloseDisplay(other);
  });
}

// Walks take at most a twentieth of the time, in the monitor's own CPU time over the last minute:
// once the walks of the last minute have spent that, the next waits until enough of them have
// left the minute, whatever asks for it.
TEST(DesktopUidMonitorTest, WalksWaitForTheirBudgetWhateverAsksForThem) {
  Xvfb xvfb(smallScreen());
  testsupport::onDisplayInChild(xvfb, [&] {
    io::FdSelectManager manager(true);
    Reports reports;
    tx::DesktopUidMonitor monitor(&reports);
    testsupport::runLoopIdle(manager);
    ASSERT_EQ(reports.uids, std::vector<int>{-1});
    ASSERT_EQ(monitor.walkCosts.size(), 1u);
    // A walk asked for directly counts too.
    monitor.getDesktopUid();
    ASSERT_EQ(monitor.walkCosts.size(), 2u);

    // As if a walk that ended 55 s ago had spent the whole budget: the next fits in 5 s.
    const int64_t spentUntil = steadyMs() + 5000;
    monitor.walkCosts.push_front({spentUntil - 60000, 3000000});
    Display* other = XOpenDisplay(xvfb.displayName().c_str());
    ASSERT_NE(other, nullptr);
    XEvent session = rootPropertyChange("_NET_SUPPORTED");
    std::vector<std::function<void()>> askers = {
        [&] { monitor.handleEvent(&session); },
        [&] { monitor.recheck(1); },
        [&] {
          setRootProperty(other, "QIV_DESKTOP_UID", 4444);
          ASSERT_TRUE(runWithX(manager, [&] { return monitor.checkTimer.manager != nullptr; }));
        },
    };
    for (size_t i = 0; i < askers.size(); i++) {
      SCOPED_TRACE(i);
      monitor.checkTimer.stop();
      askers[i]();
      ASSERT_NE(monitor.checkTimer.manager, nullptr);
      EXPECT_GT(monitor.checkTimer.interval, 1000);
      EXPECT_LE(monitor.checkTimer.interval, 5000);
    }
    ASSERT_TRUE(testsupport::runLoopUntil(manager, [&] { return monitor.walks == 3; }));
    EXPECT_GE(steadyMs(), spentUntil);
    XCloseDisplay(other);
  });
}

// The agent often starts before anyone logs in: the window manager and xrdb set root properties
// first, the session's windows come seconds later. While nobody is found, a top-level window is a
// sign of its own.
TEST(DesktopUidMonitorTest, ALoginWhereNobodyWasFoundIsSeenWhenItsWindowsComeSecondsLater) {
  Xvfb xvfb(smallScreen());
  testsupport::onDisplayInChild(xvfb, [&] {
    Display* other = XOpenDisplay(xvfb.displayName().c_str());
    ASSERT_NE(other, nullptr);
    io::FdSelectManager manager(true);
    for (int laterMs : {2000, 6000}) {
      SCOPED_TRACE(laterMs);
      Reports reports;
      tx::DesktopUidMonitor monitor(&reports);
      ASSERT_TRUE(testsupport::runLoopUntil(manager, [&] { return !reports.uids.empty(); }));
      ASSERT_EQ(reports.uids, std::vector<int>{-1});
      // Long after the first check, as after an idle display.
      int64_t until = steadyMs() + 11000;
      runWithX(
          manager, [&] { return steadyMs() > until; }, 20000);
      setRootProperty(other, "RESOURCE_MANAGER");
      setRootProperty(other, "_NET_SUPPORTING_WM_CHECK");
      until = steadyMs() + laterMs;
      runWithX(
          manager, [&] { return steadyMs() > until; }, 20000);
      DesktopClient a(xvfb, userA, "", "normal:self");
      ASSERT_TRUE(runWithX(manager, [&] { return reports.uids.size() == 2; }));
      EXPECT_EQ(reports.uids, (std::vector<int>{-1, static_cast<int>(userA)}));
    }
    XCloseDisplay(other);
  });
}

// Each report with what the agent passes on beside it, and the walks made until then.
struct ReportsWithXauth : tx::DesktopUidMonitor::Callback {
  void desktopUidChanged(int uid) override {
    const char* xauth = monitor->xauthFile.get();
    reports.push_back({uid, xauth ? xauth : "", monitor->walks});
  }
  struct Report {
    int uid;
    std::string xauth;
    unsigned walks;
    bool operator==(const Report& o) const {
      return uid == o.uid && xauth == o.xauth && walks == o.walks;
    }
  };
  tx::DesktopUidMonitor* monitor = nullptr;
  std::vector<Report> reports;
};

std::ostream& operator<<(std::ostream& out, const ReportsWithXauth::Report& r) {
  return out << "{" << r.uid << " '" << r.xauth << "' after " << r.walks << " walks}";
}

// Two desktop processes of A's that name an XAUTHORITY file of A's, and a monitor.
struct TwoProcessesOfA {
  TwoProcessesOfA(const Xvfb& xvfb, const std::string& xauth)
      : a1(std::make_unique<DesktopClient>(xvfb, userA, xauth, "normal:self")),
        a2(std::make_unique<DesktopClient>(xvfb, userA, xauth, "normal:self")),
        monitor(&owner) {
    owner.monitor = &monitor;
  }
  // The first report: A with its file.
  testing::AssertionResult reportsA(const std::string& xauth) {
    if (!testsupport::runLoopUntil(manager, [&] { return !owner.reports.empty(); }))
      return testing::AssertionFailure() << "no report";
    ReportsWithXauth::Report expected{static_cast<int>(userA), xauth, 1};
    if (!(owner.reports.back() == expected))
      return testing::AssertionFailure() << owner.reports.back();
    return testing::AssertionSuccess();
  }

  std::unique_ptr<DesktopClient> a1, a2;
  io::FdSelectManager manager{true};
  ReportsWithXauth owner;
  tx::DesktopUidMonitor monitor;
};

// Runs test on a display of its own, in a child, once the monitor has reported A with the file.
template <typename Test>
void withAReported(Test test) {
  Xvfb xvfb(smallScreen());
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  std::string xauthA = xauthOf(dir, "a", userA);
  testsupport::onDisplayInChild(xvfb, [&] {
    TwoProcessesOfA a(xvfb, xauthA);
    ASSERT_TRUE(a.reportsA(xauthA));
    test(xvfb, a, xauthA);
  });
}

// Once no desktop process of the reported user runs, nobody is reported, without an XAUTHORITY,
// though nothing on the root window says so, and whatever the budget holds for the next walk (on
// a crowded display a walk may cost all of it); that walk still waits for the budget.
TEST(DesktopUidMonitorTest, TheEndOfTheReportedUsersLastDesktopProcessReportsNobodyAtOnce) {
  withAReported([](const Xvfb& xvfb, TwoProcessesOfA& a, const std::string&) {
    io::FdSelectManager& manager = a.manager;
    ReportsWithXauth& owner = a.owner;
    tx::DesktopUidMonitor& monitor = a.monitor;
    DesktopClient b(xvfb, userB, "", "normal:self");
    // One of A's processes left: nothing, for as long as a few looks at the processes.
    a.a1.reset();
    int64_t until = steadyMs() + 2500;
    runWithX(manager, [&] { return steadyMs() > until; });
    EXPECT_EQ(owner.reports.size(), 1u);
    EXPECT_EQ(monitor.checkTimer.manager, nullptr);
    EXPECT_EQ(monitor.walks, 1u);

    // As if the last walk, a second ago, had spent the whole budget: the next waits a minute.
    monitor.walkCosts.push_back({steadyMs() - 1000, 3000000});
    a.a2.reset();
    ASSERT_TRUE(runWithX(manager, [&] { return owner.reports.size() == 2; }, 5000));
    EXPECT_EQ(owner.reports.back(), (ReportsWithXauth::Report{-1, "", 1}));
    ASSERT_NE(monitor.checkTimer.manager, nullptr);
    EXPECT_GT(monitor.checkTimer.remaining(), 50000);
  });
}

// A walk cut short keeps the standing user only while every desktop window it saw is that
// user's; not when a sign came during the walk: the next session's windows may have come where it
// had passed. Here one desktop process of the user before is left when the next user logs in.
TEST(DesktopUidMonitorTest, AWalkCutShortDuringWhichTheSessionChangedKeepsNoXauthority) {
  withAReported([](const Xvfb& xvfb, TwoProcessesOfA& a, const std::string&) {
    io::FdSelectManager& manager = a.manager;
    ReportsWithXauth& owner = a.owner;
    tx::DesktopUidMonitor& monitor = a.monitor;
    // Above A's windows: the walk reads these first.
    Display* other = XOpenDisplay(xvfb.displayName().c_str());
    ASSERT_NE(other, nullptr);
    makeQuietWindows(other, 200);

    // From now on every walk ends at its bound, after A's windows, in its second slice; one is
    // under way.
    monitor.walk.windowsPerWalk = tx::DesktopWalk::windowsPerSlice + 500;
    setRootProperty(other, "_NET_SUPPORTED");
    ASSERT_TRUE(runWithX(manager, [&] { return monitor.walking; }));
    // B logs in meanwhile, where the walk has passed, and A's first process ends.
    DesktopClient b(xvfb, userB, "", "normal:self");
    setRootProperty(other, "_NET_SUPPORTING_WM_CHECK");
    XSync(tx::dpy, False);
    tx::processXEvents();
    a.a1.reset();
    ASSERT_TRUE(runWithX(manager, [&] { return !monitor.walking; }));
    EXPECT_TRUE(monitor.walk.cutShort);
    EXPECT_EQ(owner.reports.back(), (ReportsWithXauth::Report{-1, "", 2}));
    XCloseDisplay(other);
  });
}

// A declaration that changes all the time during a walk is weighed from what the walk has read:
// each process that a window names is read from /proc once in the walk, and no other process.
TEST(DesktopUidMonitorTest, ADeclarationChangingDuringAWalkReadsEachDesktopProcessOnce) {
  Xvfb xvfb(smallScreen());
  testsupport::onDisplayInChild(xvfb, [&] {
    DesktopClient a1(xvfb, userA, "", "normal:self");
    DesktopClient a2(xvfb, userA, "", "normal:self");
    DesktopClient b(xvfb, userB, "", "normal:self");
    Display* other = XOpenDisplay(xvfb.displayName().c_str());
    ASSERT_NE(other, nullptr);
    makeQuietWindows(other, 1000);
    io::FdSelectManager manager(true);
    Reports reports;
    tx::DesktopUidMonitor monitor(&reports);
    // Two users without windows here, one after the other, at every turn of the walk.
    unsigned turns = 0;
    ASSERT_TRUE(runWithX(manager, [&] {
      setRootProperty(other, "QIV_DESKTOP_UID", 4444 + turns++ % 2);
      return !reports.uids.empty();
    }));
    EXPECT_EQ(reports.uids, std::vector<int>{static_cast<int>(userA)});
    EXPECT_GT(turns, 10u);
    EXPECT_EQ(monitor.windowPids, (std::set<int>{a1.pid, a2.pid, b.pid}));
    EXPECT_EQ(monitor.processReads, 3u);
    XCloseDisplay(other);
  });
}

// Every round trip on the event connection waits behind what the X server holds for the agent,
// which a flood the agent cannot keep pace with (a loaded machine) keeps large: while Xlib's
// queue is full, a declaration is still read and a walk still made, over connections of the
// monitor's own, and neither makes a round trip on the event connection.
TEST(DesktopUidMonitorTest, WhileXlibsQueueIsFullTheDeclarationAndTheWalkGoOverConnectionsOfTheirOwn) {
  Xvfb xvfb(smallScreen());
  testsupport::onDisplayInChild(xvfb, [&] {
    DesktopClient a(xvfb, userA, "", "normal:self");
    io::FdSelectManager manager(true);
    Reports reports;
    tx::DesktopUidMonitor monitor(&reports);
    // The first walk, which also asks what a process asks once (the server's extensions, atoms).
    ASSERT_TRUE(runWithX(manager, [&] { return !reports.uids.empty() && !monitor.walking; }));
    EXPECT_EQ(reports.uids, std::vector<int>{static_cast<int>(userA)});
    unsigned walks = monitor.walks;
    Display* other = XOpenDisplay(xvfb.displayName().c_str());
    ASSERT_NE(other, nullptr);
    // A declaration came, and a flood of root events behind it; nothing drains the queue.
    setRootProperty(other, "QIV_DESKTOP_UID", 4444);
    for (int i = 0; i < tx::maxQueuedEvents; i++)
      setRootProperty(other, "_NET_ACTIVE_WINDOW", i);
    XSync(tx::dpy, False);
    ASSERT_TRUE(tx::eventQueueFull());
    XEvent declaration = rootPropertyChange("QIV_DESKTOP_UID");
    monitor.handleEvent(&declaration);
    unsigned long requests = NextRequest(tx::dpy);
    ASSERT_TRUE(testsupport::runLoopUntil(manager, [&] {
      return monitor.declaredUid == 4444 && monitor.walks > walks && !monitor.walking;
    }));
    EXPECT_TRUE(tx::eventQueueFull());
    EXPECT_EQ(NextRequest(tx::dpy), requests);
    // 4444 has no desktop window: A stays.
    EXPECT_EQ(reports.uids, std::vector<int>{static_cast<int>(userA)});
    XCloseDisplay(other);
  });
}

TEST(DesktopUidMonitorTest, OneClientsWindowsBeyondItsShareLeaveTheOtherClientsSeen) {
  Xvfb xvfb(smallScreen());
  testsupport::onDisplayInChild(xvfb, [&] {
    testsupport::LogRouting routing("DesktopUidMonitor:testlog:100");
    // B runs the desktop: three processes with windows. A's one window, with more children than
    // a client's share, lies at the bottom of the stack.
    DesktopClient b1(xvfb, userB, "", "normal:self");
    DesktopClient b2(xvfb, userB, "", "dock:self");
    DesktopClient b3(xvfb, userB, "", "normal:self");
    DesktopClient a(xvfb, userA, "", "flood:10001");
    io::FdSelectManager manager(true);
    Reports reports;
    tx::DesktopUidMonitor monitor(&reports);
    // The walk lists A's windows past its share without reading them, and sees the whole
    // display: B wins the vote, and B's declaration is believed.
    for (bool declared : {false, true}) {
      if (declared)
        tx::writeDesktopUidProperty(userB);
      EXPECT_EQ(monitor.getDesktopUid(), static_cast<int>(userB)) << declared;
      EXPECT_FALSE(monitor.walk.cutShort);
      EXPECT_EQ(monitor.windowPids, (std::set<int>{a.pid, b1.pid, b2.pid, b3.pid}));
      EXPECT_EQ(monitor.walk.windowsSeen, 10001 + 1 + 3);
    }
    // Once in each walk.
    EXPECT_EQ(monitorLines("30|Walk of the display reads no further windows of client 0x",
                           " after 10000"),
              2);
  });
}

TEST(DesktopUidMonitorTest, ADeclarationDuringAWalkIsTakenWithoutTheRestOfTheWalk) {
  Xvfb xvfb(smallScreen());
  testsupport::onDisplayInChild(xvfb, [&] {
    // A has two desktop processes and wins the vote, B one; a thousand windows follow theirs.
    DesktopClient a1(xvfb, userA, "", "normal:self");
    DesktopClient a2(xvfb, userA, "", "normal:self");
    DesktopClient b(xvfb, userB, "", "normal:self");
    DesktopClient filler(xvfb, userB, "", "grow:1000");
    io::FdSelectManager manager(true);
    // Declared once the walk has passed the windows of A and B: a user it has found a desktop
    // process of is the owner at once; one it has not waits for the end of the walk.
    struct Case {
      unsigned declared;
      int owner;
      bool walkGoesOn;
    };
    for (const Case& c :
         {Case{userB, static_cast<int>(userB), false}, Case{4444, static_cast<int>(userA), true}}) {
      clearDeclaration();
      Reports reports;
      tx::DesktopUidMonitor monitor(&reports);
      ASSERT_TRUE(testsupport::runLoopUntil(
          manager, [&] { return monitor.windowPids.count(b.pid) > 0 || !reports.uids.empty(); }));
      ASSERT_TRUE(monitor.walking);
      tx::writeDesktopUidProperty(c.declared);
      XSync(tx::dpy, False);
      tx::processXEvents();
      int seenBefore = monitor.walk.windowsSeen;
      ASSERT_TRUE(testsupport::runLoopUntil(manager, [&] { return !reports.uids.empty(); }));
      EXPECT_EQ(reports.uids, std::vector<int>{c.owner}) << c.declared;
      EXPECT_EQ(monitor.walk.windowsSeen > seenBefore, c.walkGoesOn) << c.declared;
      EXPECT_EQ(monitor.walks, 1u);
      // The change still starts a series of checks after the walk.
      EXPECT_NE(monitor.checkTimer.manager, nullptr);
      EXPECT_EQ(monitor.retries, 5);
    }
  });
}

// A process of another user's waiting in its open of a FIFO for writing, and a watch on every
// open of the FIFO: an XAUTHORITY check must neither open it nor release the writer.
class WaitingFifoWriter {
public:
  WaitingFifoWriter(const std::string& fifo, uid_t uid) {
    pid = testsupport::startChild([&] {
      if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
        return 126;
      return open(fifo.c_str(), O_WRONLY) < 0 ? 1 : 0;
    });
    // Only a writer already waiting shows that a check leaves it waiting.
    std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
    if (!testsupport::waitFor([&] {
          std::ifstream in(wchan);
          std::string where;
          return std::getline(in, where) && where == "wait_for_partner";
        }))
      throw std::runtime_error("the FIFO's writer does not wait");
    watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, fifo.c_str(), IN_OPEN) < 0)
      throw std::runtime_error("inotify");
  }
  ~WaitingFifoWriter() {
    kill(pid, SIGKILL);
    testsupport::waitChild(pid);
    close(watch);
  }
  WaitingFifoWriter(const WaitingFifoWriter&) = delete;
  WaitingFifoWriter& operator=(const WaitingFifoWriter&) = delete;

  // Reported as soon as anyone opens the FIFO, before its writer runs on.
  bool opened() const {
    char events[4096];
    return read(watch, events, sizeof(events)) > 0;
  }
  bool released() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
    std::string where;
    return !std::getline(in, where) || where != "wait_for_partner";
  }

private:
  pid_t pid = -1;
  int watch = -1;
};

// Links of root are followed wherever they are (/var/run -> /run, a home folder reached through a
// link); a link of any other account, the user's own included, refuses the path wherever it is.
TEST(DesktopUidMonitorTest, AnXauthorityHintMustBeARegularFileOfTheUserReachedThroughRootsLinks) {
  constexpr uid_t other = 65534;
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  auto folder = [&](const std::string& name, uid_t uid) {
    std::string path = dir / name;
    EXPECT_EQ(mkdir(path.c_str(), 0755), 0) << name;
    EXPECT_EQ(chown(path.c_str(), uid, uid), 0);
    return path;
  };
  auto link = [&](const std::string& name, const std::string& target, uid_t uid) {
    std::string path = dir / name;
    EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0) << name;
    EXPECT_EQ(lchown(path.c_str(), uid, uid), 0);
    return path;
  };
  for (const char* name : {"run", "run/user", "var", "var/home"})
    folder(name, 0);
  folder("run/user/a", userA);
  folder("var/home/a", userA);
  xauthOf(dir, "run/user/a/auth", userA);
  std::string homeAuth = xauthOf(dir, "var/home/a/auth", userA);
  link("var/run", "../run", 0);
  link("home", "var/home", 0);
  std::string rootLink = link("var/home/a/rootLink", "auth", 0);
  std::string ownLink = link("var/home/a/ownLink", "auth", userA);
  std::string otherLink = link("var/home/a/otherLink", "auth", other);
  link("var/home/a/otherFolderLink", ".", other);
  // A link of root whose target crosses a link of another account's.
  std::string through = link("throughOther", dir / "home/a/otherFolderLink/auth", 0);

  std::string twice = xauthOf(dir, "twice", userA);
  ASSERT_EQ(::link(twice.c_str(), (dir / "twice2").c_str()), 0);
  std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(chown(fifo.c_str(), userA, userA), 0);
  link("fifoLink", "fifo", 0);
  WaitingFifoWriter writer(fifo, userA);
  struct Case {
    std::string path;
    uid_t uid;
    bool belongs;
  };
  for (const Case& c :
       {Case{homeAuth, userA, true}, Case{dir / "var/run/user/a/auth", userA, true},
        Case{dir / "home/a/auth", userA, true}, Case{rootLink, userA, true},
        Case{homeAuth, userB, false}, Case{ownLink, userA, false}, Case{otherLink, userA, false},
        Case{dir / "home/a/otherFolderLink/auth", userA, false}, Case{through, userA, false},
        Case{twice, userA, false}, Case{homeAuth + "/", userA, false}, Case{fifo, userA, false},
        Case{dir / "fifoLink", userA, false}, Case{dir / "var/home/a", userA, false},
        Case{dir / "missing", userA, false}, Case{"home/a/auth", userA, false},
        Case{"", userA, false}})
    EXPECT_EQ(tx::xauthFileBelongsTo(c.path.c_str(), static_cast<int>(c.uid)), c.belongs) << c.path;
  EXPECT_FALSE(writer.opened());
  EXPECT_FALSE(writer.released());
}

TEST(DesktopUidMonitorTest, AnXauthorityPathThroughAFolderItsUserSwapsNeverOpensWhatIsBehind) {
  // In A's folder: d, a folder holding A's file auth, and alt, a link to a folder holding a FIFO
  // auth. A swaps d and alt all the time while the path home/d/auth is checked over and over.
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  std::string home = dir / "home";
  for (const char* folder : {"home", "home/d", "home/fifos"}) {
    ASSERT_EQ(mkdir((dir / folder).c_str(), 0755), 0);
    ASSERT_EQ(chown((dir / folder).c_str(), userA, userA), 0);
  }
  std::string path = xauthOf(dir, "home/d/auth", userA);
  std::string fifo = home + "/fifos/auth";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(chown(fifo.c_str(), userA, userA), 0);
  ASSERT_EQ(symlink("fifos", (home + "/alt").c_str()), 0);
  ASSERT_EQ(lchown((home + "/alt").c_str(), userA, userA), 0);
  WaitingFifoWriter writer(fifo, userA);

  pid_t swapper = testsupport::startChild([&] {
    if (setresgid(userA, userA, userA) != 0 || setresuid(userA, userA, userA) != 0)
      return 126;
    std::string d = home + "/d", alt = home + "/alt";
    for (;;)
      if (renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE) != 0)
        return 1;
  });
  ASSERT_GT(swapper, 0);
  // Until the checks have seen the folder both ways round, and many times over.
  int checks = 0, found = 0;
  bool opened = false;
  testsupport::waitFor([&] {
    for (int i = 0; i < 1000; i++, checks++)
      found += tx::xauthFileBelongsTo(path.c_str(), static_cast<int>(userA));
    opened = opened || writer.opened();
    return opened || (checks >= 50000 && found > 0 && found < checks);
  });
  kill(swapper, SIGKILL);
  testsupport::waitChild(swapper);
  EXPECT_FALSE(opened) << "the FIFO was opened, in " << checks << " checks";
  EXPECT_FALSE(writer.released());
  EXPECT_GT(found, 0);
  EXPECT_LT(found, checks);
}

} // namespace
