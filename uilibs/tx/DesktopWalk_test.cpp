// The walk of the display against a private Xvfb with windows of other processes: the same
// windows, in the same order and within the same bounds, whether it batches its requests over a
// connection of its own or reads one window at a time over the event connection.

#include <gtest/gtest.h>

#include "uilibs/tx/DesktopWalk.h"

#include <X11/Xatom.h>
#include <X11/Xauth.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "testsupport/ForkedChild.h"
#include "testsupport/LogCapture.h"
#include "testsupport/TxDisplayChild.h"
#include "testsupport/Xvfb.h"
#include "uilibs/tx/XDisplay.h"

namespace {

using testsupport::Xvfb;

// A process with a random tree of count windows below the root: each window's parent is the root
// or an earlier window of the tree; most are mapped; some announce the process, with a type of
// either kind or none.
std::function<std::string()> windowTree(const std::string& display, unsigned seed, int count) {
  return [=] {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy)
      return std::string("no display");
    std::mt19937 random(seed);
    Atom pidAtom = XInternAtom(dpy, "_NET_WM_PID", False);
    Atom typeAtom = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False);
    const Atom types[] = {XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_NORMAL", False),
                          XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_DOCK", False),
                          XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_DIALOG", False)};
    std::vector<Window> made = {DefaultRootWindow(dpy)};
    for (int i = 0; i < count; i++) {
      Window parent = made[random() % made.size()];
      Window w = XCreateSimpleWindow(dpy, parent, 0, 0, 4, 4, 0, 0, 0);
      if (random() % 10 < 7)
        XMapWindow(dpy, w);
      if (random() % 8 == 0) {
        long pid = getpid();
        XChangeProperty(dpy, w, pidAtom, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&pid), 1);
        unsigned kind = random() % 4;
        if (kind < 3) {
          long type = static_cast<long>(types[kind]);
          XChangeProperty(dpy, w, typeAtom, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(&type), 1);
        }
      }
      made.push_back(w);
    }
    XSync(dpy, False);
    return std::string("ready");
  };
}

// What a walk found: the processes in the order their windows were met, and its counts.
struct Found : tx::DesktopWalk::Callback {
  void desktopWindowPid(int pid) override { pids.push_back(pid); }
  std::vector<int> pids;
};

struct Result {
  std::vector<int> pids;
  int windowsSeen;
  bool cutShort;
  std::map<XID, int> clientWindows;
  // The walk had a connection of its own when it began.
  bool own = false;
};

// A whole walk with the bounds given, finished from beginning to end. (Xlib's queue holds nothing
// here.)
Result walkWith(tx::DesktopWalk& walk, Found& found, int perClient, int perWalk) {
  found.pids.clear();
  walk.windowsPerClient = perClient;
  walk.windowsPerWalk = perWalk;
  walk.begin();
  bool own = walk.ownConnection();
  while (!walk.slice(false)) {
  }
  walk.end();
  EXPECT_FALSE(walk.ownConnection());
  return {found.pids, walk.windowsSeen, walk.cutShort, walk.clientWindows, own};
}

void expectSame(const Result& batched, const Result& oneByOne) {
  EXPECT_EQ(batched.pids, oneByOne.pids);
  EXPECT_EQ(batched.windowsSeen, oneByOne.windowsSeen);
  EXPECT_EQ(batched.cutShort, oneByOne.cutShort);
  EXPECT_EQ(batched.clientWindows, oneByOne.clientWindows);
}

// The sockets open in this process.
std::set<int> openSockets() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode))
      fds.insert(fd);
  }
  return fds;
}

int linesWith(const std::string& text) {
  int count = 0;
  for (const std::string& line : testsupport::testLog().linesOf("DesktopUidMonitor"))
    count += line.find(text) != std::string::npos;
  return count;
}

struct Bounds {
  int perClient;
  int perWalk;
};
// Whole walks, shares that cut one client or all of them, and walks cut short at either queue.
constexpr Bounds boundsCases[] = {{10000, 50000}, {150, 50000}, {1, 50000},
                                  {10000, 40},    {10000, 700}, {60, 300}};

TEST(DesktopWalkTest, BatchedOverItsOwnConnectionAWalkMeetsWhatAWalkOfOneWindowAtATimeMeets) {
  Xvfb xvfb;
  // Ended in the reverse order: each holds the way to end those made before it.
  testsupport::BackgroundChild tree1(windowTree(xvfb.displayName(), 1, 400));
  testsupport::BackgroundChild tree2(windowTree(xvfb.displayName(), 2, 400));
  testsupport::BackgroundChild tree3(windowTree(xvfb.displayName(), 3, 400));
  ASSERT_EQ(tree1.result + tree2.result + tree3.result, "readyreadyready");
  testsupport::onDisplayInChild(xvfb, [&] {
    testsupport::LogRouting routing("DesktopUidMonitor:testlog:100");
    Found found;
    tx::DesktopWalk walk(&found);
    std::vector<Result> batched;
    for (const Bounds& c : boundsCases) {
      batched.push_back(walkWith(walk, found, c.perClient, c.perWalk));
      EXPECT_TRUE(batched.back().own);
    }
    // Local clients refused from now on: the walks get no connection of their own.
    Display* other = XOpenDisplay(xvfb.displayName().c_str());
    ASSERT_NE(other, nullptr);
    XHostAddress local{FamilyLocalHost, 0, const_cast<char*>("")};
    XRemoveHost(other, &local);
    XEnableAccessControl(other);
    XSync(other, False);
    for (size_t i = 0; i < std::size(boundsCases); i++) {
      const Bounds& c = boundsCases[i];
      SCOPED_TRACE(std::to_string(c.perClient) + " per client, " + std::to_string(c.perWalk));
      Result reference = walkWith(walk, found, c.perClient, c.perWalk);
      EXPECT_FALSE(reference.own);
      expectSame(batched[i], reference);
      if (c.perWalk == 50000 && c.perClient == 10000) {
        EXPECT_FALSE(reference.cutShort);
        EXPECT_EQ(reference.windowsSeen, 1200);
        EXPECT_GE(reference.pids.size(), 3u);
      }
    }
    // Said once, however many walks went without it.
    EXPECT_EQ(linesWith("Walk of the display has no connection of its own"), 1);
    XAddHost(other, &local);
    XDisableAccessControl(other);
    XCloseDisplay(other);
  });
}

// The walk's connection creates no resource, so no other client can end it; the server or the
// network still may. The walk then goes on over the event connection, meets the same windows, and
// opens a connection of its own again for the next walk.
TEST(DesktopWalkTest, AWalkWhoseConnectionBreaksGoesOnOverTheEventConnection) {
  Xvfb xvfb;
  testsupport::BackgroundChild tree1(windowTree(xvfb.displayName(), 4, 1500));
  testsupport::BackgroundChild tree2(windowTree(xvfb.displayName(), 5, 1500));
  ASSERT_EQ(tree1.result + tree2.result, "readyready");
  testsupport::onDisplayInChild(xvfb, [&] {
    testsupport::LogRouting routing("DesktopUidMonitor:testlog:100");
    Found found;
    tx::DesktopWalk walk(&found);
    Result whole = walkWith(walk, found, 10000, 50000);
    EXPECT_EQ(whole.windowsSeen, 3000);

    found.pids.clear();
    std::set<int> before = openSockets();
    walk.begin();
    ASSERT_TRUE(walk.ownConnection());
    std::set<int> opened = openSockets();
    for (int fd : before)
      opened.erase(fd);
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_FALSE(walk.slice(false));
    shutdown(*opened.begin(), SHUT_RDWR);
    while (!walk.slice(false)) {
    }
    EXPECT_FALSE(walk.ownConnection());
    expectSame({found.pids, walk.windowsSeen, walk.cutShort, walk.clientWindows}, whole);
    walk.end();
    EXPECT_EQ(linesWith("Walk of the display lost its own connection"), 1);

    Result again = walkWith(walk, found, 10000, 50000);
    expectSame(again, whole);
    EXPECT_TRUE(again.own);
  });
}

} // namespace
