// Display modes against a private Xvfb (one output, "screen", whose largest size is the one it
// starts with), each test in a child whose toolkit display is that server.

#include <gtest/gtest.h>

#include "libs/svr/AgentDisplayMode.h"

#include <set>
#include <string>
#include <vector>

#include "base/io/FdIo.h"
#include "base/io/FdSelectManager.h"
#include "base/io/MsgIpc.h"
#include "base/plat/Configuration.h"
#include "base/rdr/MemInStream.h"
#include "testsupport/LogCapture.h"
#include "testsupport/SocketPair.h"
#include "testsupport/TxDisplayChild.h"
#include "testsupport/Xvfb.h"
#include "tools/coredouble/Messages.h"
#include "tools/coredouble/Wire.h"
#include "uilibs/tx/Randr.h"

namespace svr {
namespace {

using testsupport::testLog;
using testsupport::Xvfb;
using testsupport::XvfbOptions;

// Without RandR the server leaves DisplayMode unsupported, which is the other path the channel
// test needs.
XvfbOptions screen640x480(bool withRandr = true) {
  XvfbOptions options;
  options.width = 640;
  options.height = 480;
  if (!withRandr)
    options.disabledExtensions = {"RANDR"};
  return options;
}

// What the server shows: the root's size and the first CRTC (the one driving "screen").
struct Screen {
  int width = 0, height = 0;
  bool on = false;
  int x = 0, y = 0, modeWidth = 0, modeHeight = 0;
  // The modes whose names end in "_qiv".
  std::set<std::string> ownModes;
};

Screen readScreen() {
  Screen s;
  Window root;
  int x, y;
  unsigned width, height, border, depth;
  // Asks the server for the root's size at this moment; the size Xlib stored when the display was
  // opened need not follow a resize.
  XGetGeometry(tx::dpy, tx::rootWindow, &root, &x, &y, &width, &height, &border, &depth);
  s.width = static_cast<int>(width);
  s.height = static_cast<int>(height);
  XRRScreenResources* resources = XRRGetScreenResources(tx::dpy, tx::rootWindow);
  std::vector<tx::CrtcInfo> crtcs = tx::getCrtcInfos(resources);
  // A reference into crtcs, so it is read in full before the vector is cleared below.
  const XRRCrtcInfo& crtc = *crtcs.at(0).info;
  // A CRTC counts as on only with both a mode and an output, which is how a monitor left dark by a
  // failed switch would be noticed.
  s.on = crtc.mode != None && crtc.noutput > 0;
  s.x = crtc.x;
  s.y = crtc.y;
  s.modeWidth = static_cast<int>(crtc.width);
  s.modeHeight = static_cast<int>(crtc.height);
  for (int i = 0; i < resources->nmode; i++) {
    std::string name(resources->modes[i].name, resources->modes[i].nameLength);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, "_qiv") == 0)
      s.ownModes.insert(name);
  }
  // Releases the CRTC details before the resources they were read from.
  crtcs.clear();
  XRRFreeScreenResources(resources);
  return s;
}

// The arguments are the monitor's position, the size of its mode, and the size of the whole
// screen, which is larger when the monitor sits away from the origin.
void expectShowing(const Screen& s, int x, int y, int width, int height, int screenWidth,
                   int screenHeight) {
  EXPECT_TRUE(s.on);
  EXPECT_EQ(s.x, x);
  EXPECT_EQ(s.y, y);
  EXPECT_EQ(s.modeWidth, width);
  EXPECT_EQ(s.modeHeight, height);
  EXPECT_EQ(s.width, screenWidth);
  EXPECT_EQ(s.height, screenHeight);
}

void setRandr(const char* value) {
  // The setting is global to the process and reaches every live DisplayMode through its parameter
  // callback, so the modes are rebuilt before this returns.
  ASSERT_TRUE(plat::Configuration::global()->set("RandR", value, 10));
}

struct CountUpdates : DisplayMode::Callback {
  void displayModesUpdated() override { ++updates; }
  int updates = 0;
};

// Lines are compared whole, including the level in front: "100|" for debug messages and "0|" for
// errors.
bool logged(const std::string& line) {
  for (const std::string& got : testLog().linesOf("DisplayMode"))
    if (got == line)
      return true;
  return false;
}

TEST(DisplayModeTest, SizesBecomeModesThatAreSwitchedToAndDeletedOnceNeitherWantedNorShown) {
  Xvfb xvfb(screen640x480());
  testsupport::onDisplayInChild(xvfb, [] {
    testsupport::LogRouting routing("DisplayMode:testlog:100");
    CountUpdates counter;
    DisplayMode modes(&counter);
    ASSERT_TRUE(modes.supported);

    // The server has no mode of this size, so the request goes through updateModes and reads the
    // resources a second time.
    modes.setMode(320, 240);
    Screen s = readScreen();
    expectShowing(s, 0, 0, 320, 240, 320, 240);
    EXPECT_EQ(s.ownModes, std::set<std::string>{"320x240_qiv"});
    EXPECT_TRUE(logged("100|Added mode 320x240_qiv to 1 outputs"));

    // The mode on show while the next one is made survives that rebuild.
    modes.setMode(400, 300);
    // The rebuild for 400x300 no longer wants 320x240 but finds it on a CRTC, so both modes exist
    // afterwards.
    s = readScreen();
    expectShowing(s, 0, 0, 400, 300, 400, 300);
    EXPECT_EQ(s.ownModes, (std::set<std::string>{"320x240_qiv", "400x300_qiv"}));

    // A size the server offers itself makes no mode.
    modes.setMode(640, 480);
    // The lookup by size succeeds at once, so no rebuild runs and the two modes made earlier stay,
    // though neither is on show now.
    s = readScreen();
    expectShowing(s, 0, 0, 640, 480, 640, 480);
    EXPECT_EQ(s.ownModes, (std::set<std::string>{"320x240_qiv", "400x300_qiv"}));
    // Rebuilds started by setMode do not reach the callback; only a change of the parameter does.
    EXPECT_EQ(counter.updates, 0);

    // Pieces that are no size (including an empty one) are skipped.
    setRandr("320x240,junk,,200x100");
    EXPECT_EQ(counter.updates, 1);
    // With 640x480 on show, neither earlier mode is protected: 320x240 stays because it is listed,
    // 400x300 goes, and 200x100 is new.
    EXPECT_EQ(readScreen().ownModes, (std::set<std::string>{"200x100_qiv", "320x240_qiv"}));
    EXPECT_TRUE(logged("100|Deleted mode 400x300_qiv from 1 outputs"));

    // The comma splits the list, so neither piece is a size; the mode on show is kept.
    modes.setMode(320, 240);
    setRandr("1024,768");
    EXPECT_EQ(counter.updates, 2);
    // "1024" and "768" each fail as a size, so nothing is wanted: 200x100 is deleted, and 320x240
    // survives only because it is on show.
    EXPECT_EQ(readScreen().ownModes, std::set<std::string>{"320x240_qiv"});
  });
}

// X holds a side in 16 bits; a side of 0 or less is no size.
TEST(DisplayModeTest, SidesOutsideOneTo32767AreRefused) {
  Xvfb xvfb(screen640x480());
  testsupport::onDisplayInChild(xvfb, [] {
    CountUpdates counter;
    DisplayMode modes(&counter);
    const struct {
      const char* list;
      std::set<std::string> made;
    } cases[] = {
        {"2147483647x1", {}},
        {"1x2147483647", {}},
        {"-5x-5", {}},
        {"0x600", {}},
        {"600x0", {}},
        {"32768x10", {}},
        {"32767x1,1x32767,1x1", {"1x1_qiv", "1x32767_qiv", "32767x1_qiv"}},
    };
    // Each list replaces the one before. The screen stays at 640x480 throughout, so no mode made
    // here is ever on show and none carries over into the next case.
    for (const auto& c : cases) {
      setRandr(c.list);
      EXPECT_EQ(readScreen().ownModes, c.made) << c.list;
    }
    // Deletes the modes of the last case, so the final check for no own modes speaks for the
    // setMode calls alone.
    setRandr("");
    // Each bad side is tried as width and as height, paired with a valid 100, so that either half
    // of the check has to refuse it.
    for (int side : {2147483647, 32768, -5}) {
      modes.setMode(side, 100);
      modes.setMode(100, side);
    }
    Screen s = readScreen();
    expectShowing(s, 0, 0, 640, 480, 640, 480);
    EXPECT_EQ(s.ownModes, std::set<std::string>{});
  });
}

TEST(DisplayModeTest, SizesTheScreenCannotTakeLeaveEveryMonitorAsItWas) {
  Xvfb xvfb(screen640x480());
  testsupport::onDisplayInChild(xvfb, [] {
    testsupport::LogRouting routing("DisplayMode:testlog:100");
    CountUpdates counter;
    DisplayMode modes(&counter);
    struct Case {
      int width, height;
      // A side of zero or less returns before anything is logged; a size that is merely too large
      // gets an error line.
      bool refusalLogged;
    };
    // 641x480 and 640x481 exceed the server's maximum by one pixel in one direction each.
    for (const Case& c : {Case{800, 600, true}, Case{641, 480, true}, Case{640, 481, true},
                          Case{0, 100, false}, Case{100, 0, false}, Case{-1, 100, false}}) {
      // Cleared for each case, so that a refusal logged earlier cannot satisfy the check.
      testLog().lines.clear();
      modes.setMode(c.width, c.height);
      Screen s = readScreen();
      expectShowing(s, 0, 0, 640, 480, 640, 480);
      // The range check comes before the mode is made, so a refused size leaves no unused mode
      // behind.
      EXPECT_TRUE(s.ownModes.empty()) << c.width << "x" << c.height;
      std::string refusal = "0|Unable to set display mode to " + std::to_string(c.width) + "x" +
                            std::to_string(c.height);
      EXPECT_EQ(logged(refusal), c.refusalLogged) << refusal;
      if (c.width <= 0 || c.height <= 0) {
        EXPECT_TRUE(testLog().linesOf("DisplayMode").empty());
      }
    }
  });
}

TEST(DisplayModeTest, AMonitorAwayFromTheOriginKeepsItsPlaceAndStaysOn) {
  Xvfb xvfb(screen640x480());
  testsupport::onDisplayInChild(xvfb, [] {
    CountUpdates counter;
    DisplayMode modes(&counter);
    modes.setMode(320, 240);
    // Moved by hand to 100,100 on the full-size screen.
    XRRSetScreenSize(tx::dpy, tx::rootWindow, 640, 480, 169, 127);
    XRRScreenResources* resources = XRRGetScreenResources(tx::dpy, tx::rootWindow);
    {
      // The inner block ends the life of the CRTC details before the resources are freed.
      std::vector<tx::CrtcInfo> crtcs = tx::getCrtcInfos(resources);
      const XRRCrtcInfo& info = *crtcs.at(0).info;
      ASSERT_EQ(XRRSetCrtcConfig(tx::dpy, resources, crtcs[0].crtc, CurrentTime, 100, 100,
                                 info.mode, info.rotation, info.outputs, info.noutput),
                RRSetConfigSuccess);
    }
    XRRFreeScreenResources(resources);
    expectShowing(readScreen(), 100, 100, 320, 240, 640, 480);

    modes.setMode(400, 300);
    // The screen has to reach 100 + 400 by 100 + 300, hence 500x400.
    expectShowing(readScreen(), 100, 100, 400, 300, 500, 400);
    // Grown past the largest screen the server takes: refused, nothing switched off.
    modes.setMode(600, 300);
    // 600x300 fits the server by itself, but at 100,100 it needs a width of 700, above the maximum
    // of 640. This is caught by the second range check, after the mode was made and before any
    // CRTC is touched.
    expectShowing(readScreen(), 100, 100, 400, 300, 500, 400);
  });
}

// The channel's far end as the server core sees it.
struct Peer {
  Peer() {
    sockets.setNonBlocking(0);
    sockets.setNonBlocking(1);
    channel.accept(new io::FdIo(sockets.fd[0]));
    // The descriptor now belongs to the FdIo, so the pair must no longer hold it.
    sockets.fd[0] = -1;
  }
  // Returns the messages that arrived since the last call, as text, so each check sees only what
  // is new.
  std::vector<std::string> received() {
    std::string got = sockets.receiveAvailable(1);
    deframer.feed(reinterpret_cast<const uint8_t*>(got.data()), got.size());
    coredouble::Bytes content;
    std::vector<std::string> texts;
    while (deframer.next(content))
      texts.push_back(coredouble::decodeMessage(content).describe());
    return texts;
  }

  // Declared first, so it exists before the channel and is destroyed after it.
  io::FdSelectManager manager{true};
  testsupport::SocketPair sockets;
  io::MsgIpc channel{nullptr, "Server", false, false};
  coredouble::Deframer deframer;
};

TEST(AgentDisplayModeTest, TheChannelHearsWhetherModesWorkAndOfTheFirstChangeOnly) {
  for (bool withRandr : {true, false}) {
    Xvfb xvfb(screen640x480(withRandr));
    testsupport::onDisplayInChild(xvfb, [&] {
      Peer peer;
      AgentDisplayMode agent(&peer.channel);
      std::string supported = "displayModesSupported supported=" + std::string(withRandr ? "1" : "0");
      // Sent by the constructor, with or without RandR, before any request comes in.
      EXPECT_EQ(peer.received(), std::vector<std::string>{supported});

      coredouble::Bytes body = coredouble::body::setDisplayMode(320, 240);
      rdr::MemInStream in(body.data(), static_cast<int>(body.size()));
      // The message is accepted and read to its end even without RandR; the request then simply
      // changes nothing.
      EXPECT_TRUE(agent.readMsg("setDisplayMode", in, &peer.channel));
      EXPECT_TRUE(in.atEnd());
      if (withRandr) {
        EXPECT_EQ(readScreen().modeWidth, 320);
      }

      setRandr("1024x768");
      setRandr("800x600");
      // Two parameter changes, but a single message.
      EXPECT_EQ(peer.received(), std::vector<std::string>{"displayModesUpdated"});
      if (withRandr) {
        // The second change drops 1024x768, which is neither listed any more nor on show, while
        // 320x240 stays because the request above put it on the monitor.
        EXPECT_EQ(readScreen().ownModes, (std::set<std::string>{"320x240_qiv", "800x600_qiv"}));
      }
    });
  }
}

} // namespace
} // namespace svr
