// gtest comes before the X headers, whose None and Bool macros it cannot take.
#include <gtest/gtest.h>

#include "uilibs/tx/XDisplay.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/plat/Exception.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/SavedEnv.h"
#include "testsupport/TempDir.h"
#include "testsupport/ToolkitDisplay.h"
#include "testsupport/WaitFor.h"
#include "uilibs/tx/AppLoop.h"

namespace {

// How many of the next XOpenDisplay calls of this program fail, and how many were made.
int openFailures = 0;
int openCalls = 0;

} // namespace

// Stands in front of Xlib's XOpenDisplay, so that a test can make an attempt fail.
extern "C" Display* XOpenDisplay(const char* name) {
  using Open = Display* (*)(const char*);
  // RTLD_NEXT finds the definition that comes after this program's own in the search order, which
  // is Xlib's. The static keeps the result, so the lookup runs once.
  static Open real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "XOpenDisplay"));
  // Counted before the failure check, so attempts that are made to fail count as well.
  ++openCalls;
  if (openFailures > 0) {
    --openFailures;
    return nullptr;
  }
  return real(name);
}

namespace {

using testsupport::runInChild;
using testsupport::Xvfb;

testsupport::XvfbOptions smallScreen() {
  testsupport::XvfbOptions options;
  options.width = 64;
  options.height = 64;
  return options;
}

TEST(XDisplay, OpenFillsTheProcessValues) {
  Xvfb& server = testsupport::toolkitDisplay();
  ASSERT_NE(tx::dpy, nullptr);
  Display* client = server.client();
  EXPECT_EQ(tx::rootWindow, DefaultRootWindow(client));
  EXPECT_EQ(tx::colormap, DefaultColormap(tx::dpy, DefaultScreen(tx::dpy)));
  // The grey ramp on a 24-bit TrueColor screen is the colours themselves.
  EXPECT_EQ(tx::blackPixel, 0x000000u);
  // Each channel has eight bits here, so a grey of 0xbb in all three channels is the pixel
  // 0xbbbbbb. On a palette screen the pixel would be a cell number instead, which is why the
  // full-palette test below queries the colours.
  EXPECT_EQ(tx::defaultBgPixel, 0xbbbbbbu);
  EXPECT_EQ(tx::lightPixel, 0xeeeeeeu);
  EXPECT_EQ(tx::darkPixel, 0x555555u);
  EXPECT_EQ(tx::scrollbarBgPixel, 0x888888u);
  EXPECT_EQ(tx::whitePixel, 0xffffffu);
  XGCValues gc;
  ASSERT_TRUE(XGetGCValues(tx::dpy, tx::defaultGC, GCForeground | GCBackground | GCFont, &gc));
  EXPECT_EQ(gc.foreground, tx::blackPixel);
  EXPECT_EQ(gc.background, tx::defaultBgPixel);
  EXPECT_EQ(gc.font, tx::defaultFont);
  // Xvfb has ten buttons: only eight are read.
  EXPECT_EQ(tx::numButtons, 8);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(tx::buttonMap[i], i + 1);
  // The display name is a colon and a number, so substr(1) leaves the digits: ":99" gives 99.
  EXPECT_EQ(tx::displayNumber(), std::stoi(server.displayName().substr(1)));
  tx::DecorationSize decoration = tx::wmDecorationSize();
  EXPECT_EQ(decoration.width, 6);
  EXPECT_EQ(decoration.height, 24);

  // A second call changes nothing, even with another name.
  Display* before = tx::dpy;
  // The name would fail if it were tried, so this passes because tx::dpy is already set. DISPLAY
  // must keep the first name too.
  tx::initDisplay(":4711");
  EXPECT_EQ(tx::dpy, before);
  EXPECT_STREQ(getenv("DISPLAY"), server.displayName().c_str());
}

TEST(XDisplay, AFailedOpenIsRetriedOnceAsLocalhost) {
  Xvfb& server = Xvfb::shared();
  struct Case {
    int failures;
    bool opens;
    const char* authHost;  // XAUTHLOCALHOSTNAME afterwards
  };
  // With no failure the first call opens the display and the variable stays unset. One failure
  // uses up the first call and the second succeeds; two use up both, and initDisplay throws. A
  // third attempt would succeed, so the call count and the null display together prove that there
  // is one retry.
  const Case cases[] = {{0, true, nullptr}, {1, true, "localhost"}, {2, false, "localhost"}};
  for (const Case& c : cases) {
    // Each case changes the environment, tx::dpy and the counters. In a forked child these changes
    // end with the case and leave the parent's open display alone.
    testsupport::ChildEnd end = runInChild([&] {
      unsetenv("XAUTHLOCALHOSTNAME");
      // The child inherits the parent's tx::dpy, and initDisplay does nothing while that is set.
      tx::dpy = nullptr;
      openCalls = 0;
      openFailures = c.failures;
      try {
        tx::initDisplay(server.displayName().c_str());
      } catch (const plat::Exception& e) {
        // A matching message is not yet a pass: control goes on to the checks below, where a case
        // that should have opened ends with 11 because tx::dpy is still null.
        if (std::string(e.message) != "unable to open display \"" + server.displayName() + "\"")
          return 10;
      }
      const char* authHost = getenv("XAUTHLOCALHOSTNAME");
      if ((tx::dpy != nullptr) != c.opens || openCalls != (c.failures ? 2 : 1))
        return 11;
      // The conditional covers the whole test: with an expected host, a missing or different value
      // fails; without one, any value fails.
      if (c.authHost ? !authHost || strcmp(authHost, c.authHost) != 0 : authHost != nullptr)
        return 12;
      return 0;
    });
    EXPECT_TRUE(end.exited && end.code == 0) << c.failures << " failures: " << end.code;
  }
}

TEST(XDisplay, TheAgentLoopOpensTheDisplayOrThrows) {
  testsupport::ChildEnd end = runInChild([] {
    tx::dpy = nullptr;
    setenv("DISPLAY", ":" "65000", 1);  // no such server
    try {
      // The loop is never run: the constructor itself has to open the display and throw.
      ui::AppLoop loop;
    } catch (const plat::Exception& e) {
      return std::string(e.message) == "unable to open display \":65000\"" ? 0 : 10;
    }
    return 11;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

TEST(XDisplay, PixelFormatsOfVisuals) {
  testsupport::toolkitDisplay();
  // A copy of Xlib's structure, so that the class can be changed below without altering the visual
  // that the connection uses.
  Visual root = *DefaultVisual(tx::dpy, DefaultScreen(tx::dpy));
  int pad = 0;
  rfb::PixelFormat pf = tx::pixelFormatFromVisual(&root, 24, &pad);
  EXPECT_EQ(pad, 32);
  EXPECT_TRUE(pf.equal(rfb::PixelFormat(32, 24, false, true, 255, 255, 255, 16, 8, 0)));
  EXPECT_EQ(pf.alphaMax, 0);
  EXPECT_EQ(pf.alphaShift, 0);

  Visual direct = root;
  direct.c_class = DirectColor;
  // DirectColor counts as true colour too. The null last argument shows that a caller may leave
  // out the pad.
  EXPECT_TRUE(tx::pixelFormatFromVisual(&direct, 24, nullptr).trueColour);

  // Palette visuals: only 8 bits at depth 8.
  for (int visualClass : {PseudoColor, StaticGray}) {
    Visual palette = root;
    palette.c_class = visualClass;
    rfb::PixelFormat p8 = tx::pixelFormatFromVisual(&palette, 8, nullptr);
    EXPECT_FALSE(p8.trueColour);
    EXPECT_EQ(p8.bpp, 8);
    EXPECT_EQ(p8.depth, 8);
    EXPECT_EQ(p8.redMax, 0);
  }
  Visual palette = root;
  palette.c_class = PseudoColor;
  // Depth 4 has pixmaps of 8 bits per pixel; depth 1 has no usable format; depth 7 none at all.
  struct Case {
    int depth;
    const char* message;
  };
  const Case cases[] = {{4, "Unsupported palettized visual depth 4"},
                        {1, "Error: couldn't find suitable pixmap format"},
                        {7, "Error: couldn't find suitable pixmap format"}};
  for (const Case& c : cases) {
    try {
      tx::pixelFormatFromVisual(&palette, c.depth, nullptr);
      // Reached when nothing was thrown, which would otherwise let the case pass unnoticed.
      ADD_FAILURE() << c.depth;
    } catch (const plat::Exception& e) {
      EXPECT_STREQ(e.message, c.message);
    }
  }
}

TEST(XDisplay, OnAFullPaletteTheRampTakesTheNearestSharedCells) {
  testsupport::XvfbOptions options = smallScreen();
  options.depth = 8;
  // A server of its own, because the palette is filled up for good and would spoil a shared one
  // for other tests.
  Xvfb server(options);
  Display* client = server.client();
  Colormap cmap = DefaultColormap(client, 0);
  // Shareable greys besides black and white, then every other cell taken read-write.
  unsigned long light = 0, dark = 0;
  for (auto [grey, pixel] : {std::pair<unsigned short, unsigned long*>{0xc000, &light},
                             std::pair<unsigned short, unsigned long*>{0x4000, &dark}}) {
    XColor colour{};
    colour.red = colour.green = colour.blue = grey;
    // XAllocColor gives a read-only cell that other clients can share, unlike the read-write cells
    // taken below.
    ASSERT_TRUE(XAllocColor(client, cmap, &colour));
    *pixel = colour.pixel;
  }
  unsigned long pixel;
  // One cell is taken per call until the server refuses, so no free cell is left whatever number
  // the server had used already.
  while (XAllocColorCells(client, cmap, False, nullptr, 0, &pixel, 1)) {
    XColor colour{};
    colour.pixel = pixel;
    colour.red = 0xffff;  // red: never near a grey
    colour.flags = DoRed | DoGreen | DoBlue;
    XStoreColor(client, cmap, &colour);
  }
  // The child uses another connection, and the server keeps no order between connections. Without
  // this wait the child could look at the palette before the red cells are stored.
  XSync(client, False);
  unsigned long black = BlackPixel(client, 0), white = WhitePixel(client, 0);

  testsupport::ChildEnd end = runInChild([&] {
    testsupport::reopenToolkitDisplay(server);
    const unsigned long got[] = {tx::blackPixel, tx::defaultBgPixel, tx::lightPixel,
                                 tx::darkPixel,  tx::scrollbarBgPixel, tx::whitePixel};
    // In the order of got, as the 16-bit intensities that XQueryColor returns: 0xbbbb is the
    // eight-bit 0xbb repeated.
    const int wanted[] = {0x0000, 0xbbbb, 0xeeee, 0x5555, 0x8888, 0xffff};
    // The server may hold shared greys of its own; the ramp takes a shared cell at least as near
    // as the greys this test made (never a red one).
    const unsigned long known[] = {black, white, light, dark};
    // Squared distance over the three channels, each difference halved first. For the wanted
    // 0xbbbb, a grey of 0xc000 is 0x445 away per channel and white 0x4444, so the light cell beats
    // white.
    auto distance = [](const XColor& c, int grey) {
      long dr = (long(c.red) - grey) / 2, dg = (long(c.green) - grey) / 2,
           db = (long(c.blue) - grey) / 2;
      return dr * dr + dg * dg + db * db;
    };
    for (int i = 0; i < 6; ++i) {
      XColor cell{};
      cell.pixel = got[i];
      XQueryColor(tx::dpy, tx::colormap, &cell);
      // The exit code names the failing colour: 10 + i when the cell is no grey, 20 + i when a
      // known cell is nearer. 21 thus stands for defaultBgPixel. A tie passes.
      if (cell.red != cell.green || cell.green != cell.blue)
        return 10 + i;
      for (unsigned long pixel : known) {
        XColor other{};
        other.pixel = pixel;
        XQueryColor(tx::dpy, tx::colormap, &other);
        if (distance(other, wanted[i]) < distance(cell, wanted[i]))
          return 20 + i;
      }
    }
    return 0;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

// Told when the connection is lost; writes a byte into a pipe the test reads.
class LossReport : public tx::ConnectionLossCallback {
public:
  LossReport(int fd, char tag) : fd(fd), tag(tag) {}
  // The byte stays in the pipe after the process has ended, so the parent can still read it. The
  // odd cast quiets the warning about an ignored result.
  void connectionLost() override { (void)!write(fd, &tag, 1); }
  int fd;
  char tag;
};

// A lost connection, and an X error that no error scope catches, end the process through Xlib's
// handlers; the callbacks run first.
TEST(XDisplay, TheEndThroughXlibRunsTheCallbacksNewestFirst) {
  enum class End { serverKilled, uncaughtError };
  for (End how : {End::serverKilled, End::uncaughtError}) {
    SCOPED_TRACE(static_cast<int>(how));
    Xvfb server(smallScreen());
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = testsupport::startChild([&] {
      close(fds[0]);
      testsupport::reopenToolkitDisplay(server);
      LossReport first(fds[1], 'a'), second(fds[1], 'b'), removed(fds[1], 'x');
      // Registered as a, x, b, and then x is taken out of the middle. Newest first, that leaves
      // "ba".
      tx::addConnectionLossCallback(&first, true);
      tx::addConnectionLossCallback(&removed, true);
      tx::addConnectionLossCallback(&second, true);
      tx::addConnectionLossCallback(&removed, false);
      ui::AppLoop loop;
      (void)!write(fds[1], "r", 1);
      if (how == End::uncaughtError) {
        // Mapping a window that is already destroyed makes the server answer with a BadWindow
        // error. XSync sends the buffered requests and waits for the answer, so the error is
        // handled there and loop.run() is not reached in this case.
        Window gone = XCreateSimpleWindow(tx::dpy, tx::rootWindow, 0, 0, 1, 1, 0, 0, 0);
        XDestroyWindow(tx::dpy, gone);
        XMapWindow(tx::dpy, gone);
        XSync(tx::dpy, False);
      }
      loop.run();
      return 0;  // not reached: Xlib ends the process
    });
    // The parent must give up its write end, or the reading loop below would never see the end of
    // the pipe.
    close(fds[1]);
    char ready;
    // Waits for the "r" that the child writes once its callbacks and loop are set up. Killing the
    // server earlier could end the child before there is anything to report. This byte is consumed
    // here and so is not part of told.
    ASSERT_EQ(read(fds[0], &ready, 1), 1);
    if (how == End::serverKilled)
      server.kill();
    // Waiting before reading cannot block the child: the few bytes it writes fit in the pipe.
    testsupport::ChildEnd end = testsupport::waitChild(child);
    std::string told;
    char c;
    while (read(fds[0], &c, 1) == 1)
      told += c;
    close(fds[0]);
    EXPECT_TRUE(end.exited);
    // Xlib's default handlers leave with exit(1), whereas a return from the child's function would
    // give 0.
    EXPECT_EQ(end.code, 1);
    EXPECT_EQ(told, "ba");
  }
}

TEST(XvfbFixture, ServersAreStartedAsAsked) {
  testsupport::TempDir fbdir;
  struct Case {
    int depth;
    std::vector<std::string> disabled;
    bool noXTest;
    std::string fbdir;
  };
  const Case cases[] = {{16, {}, false, ""},
                        {24, {"MIT-SHM", "DAMAGE"}, true, ""},
                        {8, {}, false, fbdir.path()}};
  for (const Case& c : cases) {
    testsupport::XvfbOptions options = smallScreen();
    options.width = 80;
    options.depth = c.depth;
    options.disabledExtensions = c.disabled;
    options.noXTest = c.noXTest;
    options.fbdir = c.fbdir;
    Xvfb server(options);
    Display* client = server.client();
    EXPECT_EQ(DisplayWidth(client, 0), 80);
    EXPECT_EQ(DefaultDepth(client, 0), c.depth);
    int op, event, error;
    for (const char* name : {"MIT-SHM", "DAMAGE", "XTEST"}) {
      bool off = std::find(c.disabled.begin(), c.disabled.end(), name) != c.disabled.end() ||
                 (c.noXTest && std::string(name) == "XTEST");
      // Checked in both directions: a disabled extension must be absent, and the others must be
      // present.
      EXPECT_EQ(XQueryExtension(client, name, &op, &event, &error) != 0, !off) << name;
    }
    // All cases look in the same directory, so the first two also prove that no framebuffer file
    // appears there unasked.
    EXPECT_EQ(access((fbdir / "Xvfb_screen0").c_str(), F_OK) == 0, !c.fbdir.empty());
  }
}

TEST(XvfbFixture, AKilledTestProgramTakesItsServerAlong) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = testsupport::startChild([&] {
    Xvfb server(smallScreen());
    pid_t pid = server.pid();
    (void)!write(fds[1], &pid, sizeof pid);
    // Keeps the server object in scope until the signal comes. SIGKILL runs no destructor, so the
    // server has to end without the fixture's own cleanup.
    pause();
    return 0;
  });
  close(fds[1]);
  pid_t serverPid = -1;
  ASSERT_EQ(read(fds[0], &serverPid, sizeof serverPid), ssize_t(sizeof serverPid));
  close(fds[0]);
  // Signal 0 delivers nothing and just tests that the process exists, so its later absence means
  // something.
  EXPECT_EQ(kill(serverPid, 0), 0);
  kill(child, SIGKILL);
  testsupport::waitChild(child);
  // The server is not our child, and whoever inherits it may be slow to reap it: a zombie
  // counts as gone.
  auto ended = [serverPid] {
    std::string stat = testsupport::readFile("/proc/" + std::to_string(serverPid) + "/stat");
    // The line reads like "123 (Xvfb) Z 1". The name in brackets may itself contain a bracket, so
    // the state is looked for after the last one. An empty text means that the process entry is
    // gone.
    size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0);
  };
  // The server ends some time after its parent, so the condition is polled rather than checked
  // once.
  EXPECT_TRUE(testsupport::waitFor(ended));
}

} // namespace
