// The server connection in-process: a real event loop, a socket pair to a peer that speaks the
// channel with the server-core double's own codec, and a desktop that records what reaches it.

#include "libs/svr/SServerAgent.h"

#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/io/FdIo.h"
#include "base/io/FdSelectManager.h"
#include "base/plat/Exception.h"
#include "base/plat/unix/SharedMemPosix.h"
#include "base/rfb/ColourMap.h"
#include "base/rfb/Cursor.h"
#include "base/rfb/PixelBuffer.h"
#include "base/rfb/Region.h"
#include "base/rfb/UpdateTracker.h"
#include "libs/svr/UpdateScheduler.h"
#include "testsupport/AppTempDir.h"
#include "testsupport/EventLoop.h"
#include "testsupport/LogCapture.h"
#include "testsupport/ParamOverride.h"
#include "testsupport/SocketPair.h"
#include "tools/coredouble/Messages.h"
#include "tools/coredouble/Wire.h"

namespace svr {
namespace {

using coredouble::Bytes;
using coredouble::Message;
namespace body = coredouble::body;

// A colour map whose entry i is (i, 255 - i, i / 2).
class RampColourMap : public rfb::ColourMap {
public:
  void lookup(int index, rfb::Colour* colour) const override {
    *colour = rfb::Colour{index, 255 - index, index / 2};
  }
  int numColours() const override { return 256; }
};

// A framebuffer that records its grabs, may fail them, and may live in a shared segment.
class TestBuffer : public rfb::ManagedPixelBuffer {
public:
  TestBuffer(const rfb::Rect& rect, bool shared, const rfb::PixelFormat& pf = rfb::PixelFormat::rgb888(),
             rfb::ColourMap* colourMap = nullptr)
      : rfb::ManagedPixelBuffer(pf, rect, colourMap) {
    if (shared)
      shm = std::make_unique<plat::SharedMemPosix>(4096);
  }
  plat::SharedMem* getSharedMem() override { return shm.get(); }
  void grabRegion(const rfb::Region& region) override {
    grabs.push_back(region);
    if (failGrabs)
      throw plat::Exception("grab failed");
  }

  std::unique_ptr<plat::SharedMem> shm;
  std::vector<rfb::Region> grabs;
  bool failGrabs = false;
};

// Records what the server connection asks of it; changes go through a real update scheduler.
class TestDesktop : public SDesktop, public UpdateScheduler::Callback {
public:
  void start(SServer* server_) override {
    ++starts;
    if (failStart)
      throw plat::Exception(plat::formatted, "no screen %d", 7);
    server = server_;
    scheduler.server = server;
    server->setPixelBuffer(&pb);
  }
  void stop() override {
    ++stops;
    scheduler.server = nullptr;
    server = nullptr;
  }
  void framebufferUpdateRequest() override {
    ++requests;
    scheduler.tryUpdate();
  }
  rfb::Rect getRect() override { return rfb::Rect(0, 0, 640, 480); }
  rfb::PixelFormat getPixelFormat() override { return rfb::PixelFormat::rgb565(); }
  void keyEvent(unsigned keysym, bool down) override {
    events.push_back("key " + std::to_string(keysym) + " " + std::to_string(down));
  }
  void pointerEvent(const rfb::Point& p, int mask, bool relative) override {
    events.push_back("pointer " + std::to_string(p.x) + "," + std::to_string(p.y) + " " +
                     std::to_string(mask) + " " + std::to_string(relative));
  }
  void clientCutText(int length, const char* text) override {
    events.push_back("cut " + std::string(text, length) + (text[length] == '\0' ? "" : " unterminated"));
  }
  void prepareUpdate() override {}

  void change(const rfb::Rect& r) {
    scheduler.addChanged(rfb::Region(r));
    scheduler.trigger();
  }

  SServer* server = nullptr;
  TestBuffer pb{rfb::Rect(0, 0, 640, 480), true};
  UpdateScheduler scheduler{this};
  int starts = 0, stops = 0, requests = 0;
  bool failStart = false;
  std::vector<std::string> events;
};

class Owner : public SServerAgent::Callback {
public:
  void desktopStarted(bool started) override { calls.push_back(started ? "started" : "stopped"); }
  void serverDisconnected() override { calls.push_back("disconnected"); }
  std::vector<std::string> calls;
};

// One server connection on a socket pair; the test holds the peer's end.
struct Link {
  Link() {
    sockets.setNonBlocking(1);
    agent.accept(new io::FdIo(sockets.fd[0]));
    sockets.fd[0] = -1;
  }

  testsupport::SocketPair sockets;
  coredouble::Deframer deframer;
  std::vector<Message> received;
  size_t seen = 0;
  TestDesktop desktop;
  Owner owner;
  SServerAgent agent{&owner, &desktop};
};

class SServerAgentTest : public ::testing::Test {
protected:
  // Starts over with a new connection and desktop.
  void relink() {
    link.reset();
    link = std::make_unique<Link>();
  }

  void sendBytes(const Bytes& bytes) { link->sockets.send(1, bytes.data(), bytes.size()); }
  void send(const std::string& name, const Bytes& msgBody = {}, size_t maxFrame = 32766) {
    sendBytes(coredouble::frameContent(coredouble::messageContent(name, msgBody), maxFrame));
  }
  // Runs the loop until it is idle and collects what the peer received.
  void pump() {
    testsupport::runLoopIdle(manager);
    collect();
  }
  void collect() {
    std::string got = link->sockets.receiveAvailable(1);
    link->deframer.feed(reinterpret_cast<const uint8_t*>(got.data()), got.size());
    Bytes content;
    while (link->deframer.next(content))
      link->received.push_back(coredouble::decodeMessage(content));
  }
  // Runs the loop until count messages of that name have arrived in all.
  bool waitFor(const std::string& name, size_t count = 1) {
    return testsupport::runLoopUntil(manager, [&] {
      collect();
      return named(name).size() >= count;
    });
  }
  std::vector<Message> named(const std::string& name) const {
    std::vector<Message> found;
    for (const Message& msg : link->received)
      if (msg.name == name)
        found.push_back(msg);
    return found;
  }
  // The descriptions of the messages received since the last call, "logMsg" left out.
  std::vector<std::string> fresh() {
    pump();
    std::vector<std::string> texts;
    for (; link->seen < link->received.size(); ++link->seen)
      if (link->received[link->seen].name != "logMsg")
        texts.push_back(link->received[link->seen].describe());
    return texts;
  }
  void startDesktop() {
    send("start");
    pump();
    ASSERT_TRUE(agent().isStarted());
    fresh();
  }
  bool logged(const std::string& source, const std::string& line) {
    for (const std::string& got : testsupport::testLog().linesOf(source))
      if (got == line)
        return true;
    return false;
  }
  SServerAgent& agent() { return link->agent; }
  TestDesktop& desktop() { return link->desktop; }
  Owner& owner() { return link->owner; }

  testsupport::AppTempDir app;
  testsupport::LogRouting routing{"SServerAgent:testlog:100,UpdateScheduler:testlog:100"};
  io::FdSelectManager manager{true};
  std::unique_ptr<Link> link = std::make_unique<Link>();
};

TEST_F(SServerAgentTest, GreetsWithTheMarkerInLittleEndianThenTheDesktopsRectAndFormat) {
  pump();
  ASSERT_GE(link->received.size(), 2u);
  EXPECT_EQ(link->received[0].name, "init");
  EXPECT_EQ(link->received[0].body, (Bytes{0x7c, 0xca, 0x9e, 0xcb}));
  EXPECT_EQ(link->received[1].describe(),
            "initRectAndPf rect=\"0,0 to 640,480\" format=\"16/16 le tc max 31,63,31,0 shift "
            "11,5,0,0\"");
}

TEST_F(SServerAgentTest, EachControlMessageIsTakenOnlyInTheStateThatAllowsIt) {
  struct Case {
    const char* name;
    Bytes body;
    // What the desktop saw, or the "badMsg" text.
    std::string stopped, started;
  };
  const Case cases[] = {
      {"stop", {}, "badMsg stop (desktop started 0)", "stops 1"},
      {"fbUpdateRequest", {}, "badMsg fbUpdateRequest (desktop started 0)", "requests 1"},
      {"pointerEvent", body::pointerEvent(-5, 7, 3, true),
       "badMsg pointerEvent (desktop started 0)", "pointer -5,7 3 1"},
      {"keyEvent", body::keyEvent(0xff0d, true), "badMsg keyEvent (desktop started 0)",
       "key 65293 1"},
      {"clientCutText", body::clientCutText("hi"), "badMsg clientCutText (desktop started 0)",
       "cut hi"},
      {"start", {}, "starts 1", "badMsg start (desktop started 1)"},
      {"setParams", body::setParams({}), "", ""},
  };
  for (bool started : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (started ? " started" : " stopped"));
      // The body goes out in frames of 3 bytes and a probe follows, so a body that is refused
      // must be skipped exactly.
      relink();
      if (started)
        startDesktop();
      send(c.name, c.body, 3);
      send("probe");
      pump();
      std::vector<Message> bad = named("badMsg");
      ASSERT_FALSE(bad.empty());
      EXPECT_EQ(bad.back().get("text"), "probe");
      const TestDesktop& d = desktop();
      std::string outcome;
      if (bad.size() > 1)
        outcome = "badMsg " + bad[0].get("text");
      else if (d.starts > (started ? 1 : 0))
        outcome = "starts 1";
      else if (d.stops > 0)
        outcome = "stops 1";
      else if (d.requests > 0)
        outcome = "requests 1";
      else if (!d.events.empty())
        outcome = d.events.back();
      EXPECT_EQ(outcome, started ? c.started : c.stopped);
      std::string name = c.name;
      EXPECT_EQ(agent().isStarted(), started ? name != "stop" : name == "start");
    }
  }
}

TEST_F(SServerAgentTest, OneUpdatePerRequestAndStopForgetsTheRequest) {
  testsupport::ParamOverride noPeriod("UpdatePeriod", "0");
  testsupport::ParamOverride noDelay("UpdateBatchDelay", "0");
  startDesktop();
  send("fbUpdateRequest");
  send("fbUpdateRequest");
  pump();
  EXPECT_EQ(desktop().requests, 1);
  desktop().change(rfb::Rect(1, 2, 3, 4));
  ASSERT_TRUE(waitFor("fbUpdate"));
  EXPECT_EQ(named("fbUpdate")[0].describe(), "fbUpdate copied=\"\" dx=0 dy=0 changed=\"1,2 to 3,4\"");
  // The whole buffer when it was announced, then the change.
  ASSERT_EQ(desktop().pb.grabs.size(), 2u);
  EXPECT_EQ(desktop().pb.grabs[1], rfb::Region(rfb::Rect(1, 2, 3, 4)));
  // A change without a request waits for the next one, which it then answers at once.
  desktop().change(rfb::Rect(5, 5, 6, 6));
  pump();
  EXPECT_EQ(named("fbUpdate").size(), 1u);
  send("fbUpdateRequest");
  pump();
  ASSERT_EQ(named("fbUpdate").size(), 2u);
  EXPECT_EQ(named("fbUpdate")[1].get("changed"), "5,5 to 6,6");

  // A request, then stop and start: the next change waits for a new request.
  send("fbUpdateRequest");
  send("stop");
  send("start");
  pump();
  ASSERT_TRUE(agent().isStarted());
  EXPECT_FALSE(agent().updateRequested());
  desktop().change(rfb::Rect(7, 7, 8, 8));
  pump();
  EXPECT_EQ(named("fbUpdate").size(), 2u);
  send("fbUpdateRequest");
  ASSERT_TRUE(waitFor("fbUpdate", 3));
  EXPECT_EQ(owner().calls, (std::vector<std::string>{"started", "stopped", "started"}));
}

TEST_F(SServerAgentTest, AFailedGrabKeepsTheRequestAndTheChangedRegion) {
  testsupport::ParamOverride noPeriod("UpdatePeriod", "0");
  testsupport::ParamOverride noDelay("UpdateBatchDelay", "0");
  startDesktop();
  desktop().pb.failGrabs = true;
  send("fbUpdateRequest");
  desktop().change(rfb::Rect(0, 0, 4, 4));
  pump();
  EXPECT_TRUE(named("fbUpdate").empty());
  EXPECT_TRUE(agent().updateRequested());
  EXPECT_TRUE(logged("UpdateScheduler", "0|grab failed"));

  // The next change goes out under the same request, with the region that failed.
  desktop().pb.failGrabs = false;
  desktop().change(rfb::Rect(0, 4, 4, 6));
  ASSERT_TRUE(waitFor("fbUpdate"));
  EXPECT_EQ(named("fbUpdate")[0].get("changed"), "0,0 to 4,6");
  EXPECT_FALSE(agent().updateRequested());
}

// Whatever the desktop hands over, the update names only pixels of the buffer last announced; a
// copy from outside it is sent as changed pixels.
TEST_F(SServerAgentTest, AnUpdateNamesNoPixelOutsideTheBuffer) {
  testsupport::ParamOverride noPeriod("UpdatePeriod", "0");
  testsupport::ParamOverride noDelay("UpdateBatchDelay", "0");
  startDesktop();
  send("fbUpdateRequest");
  pump();
  desktop().scheduler.addCopied(rfb::Region(rfb::Rect(0, 0, 10, 10)), rfb::Point(-700, 0));
  desktop().change(rfb::Rect(600, 400, 700, 500));
  ASSERT_TRUE(waitFor("fbUpdate"));
  EXPECT_EQ(named("fbUpdate")[0].describe(),
            "fbUpdate copied=\"\" dx=0 dy=0 changed=\"0,0 to 10,10; 600,400 to 640,480\"");
  rfb::Region sent(rfb::Rect(0, 0, 10, 10));
  sent.unite(rfb::Region(rfb::Rect(600, 400, 640, 480)));
  ASSERT_FALSE(desktop().pb.grabs.empty());
  EXPECT_EQ(desktop().pb.grabs.back(), sent);
}

TEST_F(SServerAgentTest, ClientCutTextIsDeliveredOnceWholeHoweverItArrives) {
  startDesktop();
  std::string text(1000, 'x');
  text += "end";
  Bytes bytes = coredouble::frameContent(
      coredouble::messageContent("clientCutText", body::clientCutText(text)), 400);
  // Three frames, then the same message byte by byte.
  sendBytes(bytes);
  pump();
  for (uint8_t byte : bytes) {
    sendBytes({byte});
    testsupport::runLoopIdle(manager);
  }
  send("clientCutText", body::clientCutText(""));
  pump();
  EXPECT_EQ(desktop().events,
            (std::vector<std::string>{"cut " + text, "cut " + text, "cut "}));
}

TEST_F(SServerAgentTest, AClientCutTextLengthOutOfRangeClosesTheChannel) {
  for (int32_t length : {-1, INT32_MIN, SServerAgent::maxCutText + 1}) {
    SCOPED_TRACE(length);
    relink();
    startDesktop();
    send("clientCutText", coredouble::WireWriter().s32(length).raw("abc", 3).bytes);
    pump();
    EXPECT_FALSE(agent().channel.isConnected());
    EXPECT_TRUE(desktop().events.empty());
    EXPECT_EQ(owner().calls, (std::vector<std::string>{"started", "stopped", "disconnected"}));
    EXPECT_TRUE(logged("SServerAgent", "0|clientCutText: bad length " + std::to_string(length) +
                                           ", closing the channel"));
  }
}

TEST_F(SServerAgentTest, AFailedStartReportsTheFailureAndEndsTheChannel) {
  desktop().failStart = true;
  send("start");
  pump();
  EXPECT_FALSE(agent().isStarted());
  EXPECT_FALSE(agent().channel.isConnected());
  EXPECT_EQ(fresh(), (std::vector<std::string>{
                         "init marker=\"0xcb9eca7c\"",
                         "initRectAndPf rect=\"0,0 to 640,480\" format=\"16/16 le tc max 31,63,31,0 "
                         "shift 11,5,0,0\"",
                         "desktopFailure message=\"no screen 7\" type=\"\""}));
  EXPECT_EQ(owner().calls, std::vector<std::string>{"disconnected"});
  bool logged = false;
  for (const std::string& line : testsupport::testLog().linesOf("SServerAgent"))
    logged |= line == "30|Starting desktop failed: no screen 7";
  EXPECT_TRUE(logged);
}

TEST_F(SServerAgentTest, ClosingTheChannelStopsAStartedDesktop) {
  startDesktop();
  link->sockets.closeEnd(1);
  testsupport::runLoopIdle(manager);
  EXPECT_FALSE(agent().isStarted());
  EXPECT_EQ(desktop().stops, 1);
  EXPECT_EQ(owner().calls, (std::vector<std::string>{"started", "stopped", "disconnected"}));
}

// A server core that takes nothing any more has gone: the desktop's reports are lost without an
// error reaching the desktop (the log lines that go before a failure included), and the channel
// is lost as though the server core had closed it.
TEST_F(SServerAgentTest, ReportsToAServerCoreThatTakesNothingAreLostAndItCountsAsGone) {
  send("setLogLevel", coredouble::body::setLogLevel(200));
  startDesktop();
  shutdown(link->sockets.fd[1], SHUT_RD);
  EXPECT_NO_THROW(agent().serverCutText(5, "abcde"));
  EXPECT_NO_THROW(agent().desktopFailure(plat::Exception("it broke")));
  EXPECT_TRUE(testsupport::runLoopUntil(
      manager, [&] { return owner().calls.size() == 3 && owner().calls[2] == "disconnected"; }));
  EXPECT_EQ(owner().calls, (std::vector<std::string>{"started", "stopped", "disconnected"}));
}

TEST_F(SServerAgentTest, PixelBuffersAreAnnouncedWhenTheyChange) {
  pump();
  fresh();
  TestBuffer a(rfb::Rect(0, 0, 4, 2), true);
  TestBuffer plain(rfb::Rect(0, 0, 4, 2), false);
  const std::string format = "32/24 le tc max 255,255,255,0 shift 16,8,0,0";
  const std::string segment = " newSegment=1 shmKind=0 shmSize=4096 shmPath=\"";

  agent().setPixelBuffer(&a);
  agent().setPixelBuffer(&a);
  std::vector<std::string> got = fresh();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind("setPixelBuffer format=\"" + format + "\" rect=\"0,0 to 4,2\" stride=4" +
                             segment, 0), 0u) << got[0];
  EXPECT_EQ(a.grabs.size(), 1u);

  // The same segment under a new rect: no descriptor.
  a.setSize(3, 3);
  agent().setPixelBuffer(&a);
  EXPECT_EQ(fresh(), std::vector<std::string>{"setPixelBuffer format=\"" + format +
                                              "\" rect=\"0,0 to 3,3\" stride=3 newSegment=0"});

  // Without shared memory nothing is sent, but the buffer is the one updates grab from.
  agent().setPixelBuffer(&plain);
  EXPECT_TRUE(fresh().empty());
  bool logged = false;
  for (const std::string& line : testsupport::testLog().linesOf("SServerAgent"))
    logged |= line == "0|PB is not using shared memory";
  EXPECT_TRUE(logged);
  rfb::UpdateInfo update;
  update.changed = rfb::Region(rfb::Rect(0, 0, 1, 1));
  agent().fbUpdate(update);
  EXPECT_EQ(plain.grabs.size(), 1u);

  // Back to the first buffer: its segment is new to the peer again.
  agent().setPixelBuffer(&a);
  got = fresh();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[1].find(segment), std::string::npos) << got[1];

  // A colour-mapped buffer brings its whole map.
  RampColourMap ramp;
  TestBuffer mapped(rfb::Rect(0, 0, 2, 2), true, rfb::PixelFormat::pal8(), &ramp);
  agent().setPixelBuffer(&mapped);
  got = fresh();
  ASSERT_EQ(got.size(), 2u);
  std::vector<Message> colours = named("setColourMapEntries");
  ASSERT_EQ(colours.size(), 1u);
  ASSERT_EQ(colours[0].body.size(), 2u + 3 * 256);
  EXPECT_EQ(colours[0].body[0], 0);
  EXPECT_EQ(colours[0].body[1], 255);
  EXPECT_EQ(colours[0].body[2 + 3 * 200 + 1], 55);
  agent().setColourMapEntries(250, 0);
  got = fresh();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].substr(0, 48), "setColourMapEntries first=250 count=6 colours=\"2");
}

TEST_F(SServerAgentTest, TheDesktopsReportsBecomeMessages) {
  pump();
  fresh();
  rfb::ArrowCursor arrow(4, rfb::PixelFormat(), nullptr);
  FailureReason reason;
  reason.message = "short";
  reason.longText = nullptr;
  reason.type = "Kind";
  reason.code = 7;
  FailureReason longReason = reason;
  std::string longText(2000, 'L');
  longReason.longText = longText.c_str();

  agent().serverCutText(5, "abcde");
  agent().bell();
  agent().localInput();
  agent().setCursorPos(rfb::Point(-3, 9));
  agent().setCursorImage(nullptr);
  agent().setCursorImage(&arrow);
  agent().closeClients(reason);
  agent().closeClients(longReason);
  agent().setBlankRegion(rfb::Region(rfb::Rect(0, 0, 2, 2)));
  agent().setBlankRegion(rfb::Region(rfb::Rect(0, 0, 2, 2)));
  agent().setBlankRegion(rfb::Region());
  agent().desktopFailure(plat::Exception("it broke"));

  std::vector<std::string> got = fresh();
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(got[0], "serverCutText text=\"abcde\"");
  EXPECT_EQ(got[1], "bell");
  EXPECT_EQ(got[2], "localInput");
  EXPECT_EQ(got[3], "setCursorPos x=-3 y=9");
  EXPECT_EQ(got[4], "setCursorImage present=0");
  // The 4-pixel arrow: 4 by 5 pixels with the hotspot at its tip, in 32-bit ARGB stored
  // little-endian, so the opaque black tip reads 00 00 00 ff.
  EXPECT_EQ(got[5].rfind("setCursorImage present=1 format=\"32/32 le tc max 255,255,255,255 shift "
                         "16,8,0,24\" rect=\"0,0 to 4,5\" threshold=128 pixelBytes=80 "
                         "pixels=\"000000ff000000000000000000000000000000ff000000ff",
                         0),
            0u)
      << got[5];
  EXPECT_EQ(got[6], "closeClients reason=\"short\" type=\"Kind\" code=7");
  EXPECT_EQ(got[7], "closeClients reason=\"" + std::string(1024, 'L') + "\" type=\"Kind\" code=7");
  EXPECT_EQ(got[8], "setBlankRegion region=\"0,0 to 2,2\"");
  EXPECT_EQ(got[9], "setBlankRegion region=\"\"");
  EXPECT_EQ(got[10], "desktopFailure message=\"it broke\" type=\"\"");
}

} // namespace
} // namespace svr
