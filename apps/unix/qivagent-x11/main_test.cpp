// The agent end to end: started, proven and driven by the stand-in server core.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// After gtest, whose names Xlib's macros would take.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "testsupport/ForkedChild.h"
#include "testsupport/SavedEnv.h"
#include "testsupport/TempDir.h"
#include "testsupport/Xvfb.h"
#include "tools/coredouble/CoreDouble.h"

namespace {

using coredouble::AgentLaunch;
using coredouble::Channel;
using coredouble::CoreDouble;
namespace body = coredouble::body;

// For what must happen (generous: sanitizer builds are slow); and for what must not.
constexpr int longWait = 20000;
constexpr int quietWait = 300;

const char notDirectly[] = "This program is not intended to be run directly.\n";

// Launched agents open the display that DISPLAY names: the program's shared Xvfb unless a test
// says otherwise.
AgentLaunch agent(Channel channel = Channel::socketPath, std::vector<std::string> settings = {}) {
  static testsupport::Xvfb::DisplayEnv display(testsupport::Xvfb::shared());
  AgentLaunch launch;
  launch.program = QIV_AGENT_PATH;
  launch.channel = channel;
  launch.settings = std::move(settings);
  return launch;
}

// "init" (its marker in little-endian order), "initRectAndPf" and "displayModesSupported" come
// first, in that order.
void expectGreeting(CoreDouble& core) {
  std::optional<coredouble::Message> init = core.receive(longWait);
  ASSERT_TRUE(init);
  EXPECT_EQ(init->name, "init");
  EXPECT_EQ(init->body, (coredouble::Bytes{0x7c, 0xca, 0x9e, 0xcb}));
  std::optional<coredouble::Message> rect = core.receive(longWait);
  ASSERT_TRUE(rect);
  EXPECT_EQ(rect->name, "initRectAndPf");
  EXPECT_EQ(rect->error, "");
  std::optional<coredouble::Message> modes = core.receive(longWait);
  ASSERT_TRUE(modes);
  EXPECT_EQ(modes->name, "displayModesSupported");
  EXPECT_EQ(modes->error, "");
}

// Every message fit the message table and every frame the framing rules.
void expectWellFormed(const CoreDouble& core) {
  for (const coredouble::Message& msg : core.received)
    EXPECT_EQ(msg.error, "") << msg.describe();
  EXPECT_TRUE(core.faults.empty()) << core.faults.front();
}

// Closing the channel ends the agent with 0.
void expectQuitOnClose(CoreDouble& core, pid_t agentPid = -1) {
  core.closeChannel();
  EXPECT_TRUE(core.waitClosed(longWait));
  EXPECT_EQ(core.waitExit(longWait, agentPid), 0);
  expectWellFormed(core);
}

// The channel ends without a single message, and the agent with 1.
void expectRefusal(CoreDouble& core) {
  EXPECT_TRUE(core.waitClosed(longWait));
  EXPECT_TRUE(core.received.empty()) << core.received.front().describe();
  EXPECT_EQ(core.waitExit(longWait), 1);
}

TEST(Agent, RefusesAnythingButTheThreeModeWords) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"User"}, {"users"}, {"servic"}, {"virtual "}, {"-dummy"}, {""}};
  for (const std::vector<std::string>& args : cases) {
    CoreDouble core;
    core.run(QIV_AGENT_PATH, args);
    EXPECT_EQ(core.waitExit(longWait), 1);
    EXPECT_EQ(core.errors(), notDirectly);
    EXPECT_EQ(core.output(), "");
  }
}

TEST(Agent, EachModeWordAndEachKindOfChannelGreetsTheServerCore) {
  struct Case {
    const char* mode;
    Channel channel;
  };
  const Case cases[] = {{"service", Channel::socketPath},   {"user", Channel::socketPath},
                        {"virtual", Channel::socketPath},   {"user", Channel::standardInput},
                        {"service", Channel::inheritedFd},  {"service", Channel::inheritedTcp}};
  for (const Case& c : cases) {
    CoreDouble core;
    AgentLaunch launch = agent(c.channel);
    launch.mode = c.mode;
    ASSERT_TRUE(core.start(launch, longWait)) << c.mode;
    expectGreeting(core);
    expectQuitOnClose(core);
  }
}

TEST(Agent, ForkDetachesAndTheDetachedAgentServes) {
  CoreDouble core;
  AgentLaunch launch = agent();
  launch.options = {"-fork"};
  ASSERT_TRUE(core.start(launch, longWait));
  EXPECT_EQ(core.waitExit(longWait), 0);
  EXPECT_NE(core.peerPid, core.pid);
  expectGreeting(core);
  expectQuitOnClose(core, core.peerPid);
}

TEST(Agent, ParamsXmlRightAfterTheModeWordOnly) {
  CoreDouble core;
  core.run(QIV_AGENT_PATH, {"user", "-paramsxml", core.socketPath()});
  EXPECT_EQ(core.waitExit(longWait), 0);
  std::string xml = core.output();
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\"?>\n<config>\n", 0), 0u) << xml;
  EXPECT_NE(xml.find("name=\"_AgentDebugUpdates\""), std::string::npos);
  EXPECT_NE(xml.find("name=\"EnableClipboard\""), std::string::npos);
  EXPECT_EQ(core.errors(), "");
  EXPECT_FALSE(core.accept(quietWait));

  // Later it is only an argument that sets no parameter.
  CoreDouble later;
  ASSERT_TRUE(later.start(agent(Channel::socketPath, {"-paramsxml"}), longWait));
  expectRefusal(later);
  EXPECT_EQ(later.output(), "");
}

TEST(Agent, TheChannelIsUsedOnlyOnceTheListenerHasProvedItself) {
  // The agent of a foreign listener leaves before any proof could arrive, so none is sent.
  struct Case {
    const char* what;
    coredouble::Bytes sent;  // instead of the proof
    std::optional<uid_t> listenUid;
  };
  coredouble::Bytes wrong(32, 0x5a);
  const Case cases[] = {{"wrong proof", wrong, std::nullopt},
                        {"peer closes before 32 bytes", coredouble::Bytes(31, 1), std::nullopt},
                        {"listener of another uid", {}, testsupport::unusedUid}};
  for (const Case& c : cases) {
    CoreDouble core(c.listenUid);
    core.launch(agent());
    ASSERT_TRUE(core.accept(longWait, false)) << c.what;
    if (!c.sent.empty()) {
      core.sendBytes(c.sent);
      if (c.sent.size() < 32)
        core.closeChannel();
    }
    expectRefusal(core);
  }

  CoreDouble proven;
  ASSERT_TRUE(proven.start(agent(), longWait));
  expectGreeting(proven);
  expectQuitOnClose(proven);
}

TEST(Agent, AnUnknownSettingEndsTheAgentAfterTheHandshake) {
  CoreDouble core;
  ASSERT_TRUE(core.start(agent(Channel::socketPath, {"NoSuchParameter=1"}), longWait));
  expectRefusal(core);
}

TEST(Agent, LogLinesWaitForSetLogLevelAndFollowItsLevel) {
  CoreDouble core;
  ASSERT_TRUE(core.start(agent(Channel::socketPath, {"EnableClipboard=1"}), longWait));
  expectGreeting(core);
  core.send("stop");
  std::optional<coredouble::Message> bad = core.waitFor("badMsg", longWait);
  ASSERT_TRUE(bad);
  EXPECT_FALSE(core.receive(quietWait));
  EXPECT_TRUE(core.logLines().empty());

  // Lines logged during start-up and since then, the command-line setting among them.
  core.send("setLogLevel", body::setLogLevel(200));
  EXPECT_TRUE(core.waitForLog("set EnableClipboard(bool) to 1, priority 10", longWait));
  std::optional<coredouble::Message> line =
      core.waitForLog("Bad message from server stop (desktop started 0)", longWait);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->describe(), "logMsg level=0 source=\"SServerAgent\" text=\"Bad message from "
                              "server stop (desktop started 0)\"");

  // The first clipboard fetch logs as the X server answers it: its last line comes first.
  std::vector<std::string> sofar = core.logLines();
  if (std::none_of(sofar.begin(), sofar.end(), [](const std::string& l) {
        return l.find("No CLIPBOARD selection timestamp") != std::string::npos;
      })) {
    EXPECT_TRUE(core.waitForLog("No CLIPBOARD selection timestamp", longWait));
  }

  // At level 0 the change of a parameter (level 100) is left out, the error that follows is not.
  core.send("setLogLevel", body::setLogLevel(0));
  core.send("setParams", body::setParams({{"EnableClipboard", "0", 10}}));
  core.send("keyEvent", body::keyEvent(0x61, true));
  size_t before = core.logLines().size();
  ASSERT_TRUE(core.waitForLog("Bad message from server keyEvent", longWait));
  std::vector<std::string> lines = core.logLines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + before, lines.end()),
            std::vector<std::string>{
                "0|SServerAgent|Bad message from server keyEvent (desktop started 0)"});
  expectQuitOnClose(core);
}

TEST(Agent, SetParamsSetsResetsAndReportsSettingsEvenWhenSplitAtEveryByte) {
  CoreDouble core;
  ASSERT_TRUE(core.start(agent(), longWait));
  expectGreeting(core);
  core.send("setLogLevel", body::setLogLevel(200));
  coredouble::Bytes settings = coredouble::frameContent(coredouble::messageContent(
      "setParams", body::setParams({{"enableclipboard", "1", 10},
                                    {"Nope", "x", 10},
                                    {"_AgentDebugUpdates", "1", 0}})));
  core.sendSplit(settings, 1, 1);
  EXPECT_TRUE(core.waitForLog("set EnableClipboard(bool) to 1, priority 10", longWait));
  EXPECT_TRUE(core.waitForLog("Unknown parameter 'Nope'", longWait));
  EXPECT_TRUE(core.waitForLog("Bad default for parameter '_AgentDebugUpdates': '1' != '0'", longWait));

  // Priorities beyond the int range are refused; the settings after them still apply.
  core.send("setParams", body::setParams({{"EnableClipboard", "0", 0x80000000u},
                                          {"EnableClipboard", "0", 0xffffffffu},
                                          {"_AgentDebugUpdates", "1", 20}}));
  for (const char* priority : {"2147483648", "4294967295"})
    EXPECT_TRUE(core.waitForLog(std::string("Bad priority for parameter 'EnableClipboard': ") + priority,
                                longWait));
  EXPECT_TRUE(core.waitForLog("set _AgentDebugUpdates(bool) to 1, priority 20", longWait));

  // Priority 0 with the default's own text only removes the values above it.
  core.send("setParams", body::setParams({{"EnableClipboard", "0", 0}}));
  core.send("setParams", body::setParams({}));
  core.send("stop");
  ASSERT_TRUE(core.waitForLog("Bad message from server stop", longWait));
  int unsets = 0, badDefaults = 0;
  for (const std::string& line : core.logLines()) {
    unsets += line.find("unset EnableClipboard(bool) priority 10") != std::string::npos;
    badDefaults += line.find("Bad default") != std::string::npos;
  }
  EXPECT_EQ(unsets, 1);
  EXPECT_EQ(badDefaults, 1);
  expectQuitOnClose(core);
}

TEST(Agent, AStoppedDesktopAnswersControlMessagesWithBadMsg) {
  CoreDouble core;
  ASSERT_TRUE(core.start(agent(), longWait));
  expectGreeting(core);
  struct Case {
    const char* name;
    coredouble::Bytes body;
    const char* answer;
  };
  const Case cases[] = {
      {"stop", {}, "stop (desktop started 0)"},
      {"fbUpdateRequest", {}, "fbUpdateRequest (desktop started 0)"},
      {"pointerEvent", body::pointerEvent(10, 20, 1, false), "pointerEvent (desktop started 0)"},
      {"keyEvent", body::keyEvent(0xff0d, true), "keyEvent (desktop started 0)"},
      {"clientCutText", body::clientCutText("text"), "clientCutText (desktop started 0)"},
      {"noSuchMessage", {1, 2, 3}, "noSuchMessage"},
  };
  for (const Case& c : cases) {
    core.send(c.name, c.body, 3);
    std::optional<coredouble::Message> answer = core.waitFor("badMsg", longWait);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->get("text"), c.answer);
  }

  core.send("start");
  ASSERT_TRUE(core.waitFor("setPixelBuffer", longWait));
  expectQuitOnClose(core);
}

// A greeted agent, with its lines sent from level 100 on.
void startAgent(CoreDouble& core, std::vector<std::string> settings = {}) {
  ASSERT_TRUE(core.start(agent(Channel::socketPath, std::move(settings)), longWait));
  expectGreeting(core);
  core.send("setLogLevel", body::setLogLevel(100));
}

// Whether a line holding text has arrived, or arrives.
bool sawLog(CoreDouble& core, const std::string& text) {
  for (const std::string& line : core.logLines())
    if (line.find(text) != std::string::npos)
      return true;
  return core.waitForLog(text, longWait).has_value();
}

// Sends name and an unknown message after it, and returns the text of the first "badMsg" that
// follows: the unknown name's when name itself was taken.
std::string answerTo(CoreDouble& core, const std::string& name, const coredouble::Bytes& msgBody) {
  core.send(name, msgBody);
  core.send("probe");
  std::optional<coredouble::Message> bad = core.waitFor("badMsg", longWait);
  if (!bad)
    return "(no answer)";
  if (bad->get("text") != "probe" && !core.waitFor("badMsg", longWait))
    return "(no answer to the probe)";
  return bad->get("text");
}

TEST(Agent, AStartedDesktopTakesItsControlMessagesAndRefusesStart) {
  CoreDouble core;
  startAgent(core);
  EXPECT_EQ(answerTo(core, "start", {}), "probe");
  EXPECT_EQ(core.receivedNamed("setPixelBuffer").size(), 1u);
  struct Case {
    const char* name;
    coredouble::Bytes body;
    const char* answer;
  };
  const Case cases[] = {
      {"start", {}, "start (desktop started 1)"},
      {"fbUpdateRequest", {}, "probe"},
      {"pointerEvent", body::pointerEvent(10, 20, 1, false), "probe"},
      {"keyEvent", body::keyEvent(0xff0d, true), "probe"},
      {"clientCutText", body::clientCutText("text"), "probe"},
      {"setParams", body::setParams({}), "probe"},
      {"stop", {}, "probe"},
      // Stopped again.
      {"stop", {}, "stop (desktop started 0)"},
      {"keyEvent", body::keyEvent(0xff0d, false), "keyEvent (desktop started 0)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(answerTo(core, c.name, c.body), c.answer) << c.name;
  expectQuitOnClose(core);
}

TEST(Agent, SetParamsAtEachPriority) {
  CoreDouble core;
  startAgent(core);
  struct Case {
    coredouble::body::Setting setting;
    std::vector<std::string> lines;  // what is logged, in order, from the first of them
  };
  const Case cases[] = {
      {{"UpdatePeriod", "40", 30}, {"set UpdatePeriod(int) to 40, priority 30"}},
      // Any new value first removes those above the default.
      {{"updateperiod", "50", 10},
       {"unset UpdatePeriod(int) priority 30", "set UpdatePeriod(int) to 50, priority 10"}},
      // Priority 0 with the default's own text only removes values.
      {{"UpdatePeriod", "25", 0}, {"unset UpdatePeriod(int) priority 10"}},
      {{"UpdateBatchDelay", "5", 0}, {"Bad default for parameter 'UpdateBatchDelay': '5' != '1'"}},
      {{"NoSuchParameter", "1", 10}, {"Unknown parameter 'NoSuchParameter'"}},
  };
  for (const Case& c : cases) {
    core.send("setParams", body::setParams({c.setting}));
    std::optional<coredouble::Message> first = core.waitForLog(c.lines[0], longWait);
    ASSERT_TRUE(first) << c.lines[0];
    for (size_t i = 1; i < c.lines.size(); ++i)
      EXPECT_TRUE(core.waitForLog(c.lines[i], longWait)) << c.lines[i];
  }
  expectQuitOnClose(core);
}

TEST(Agent, MessagesSplitAtEveryByteAreTakenWhole) {
  CoreDouble core;
  // Polled, so that the request finds a change to answer with.
  startAgent(core, {"UpdatePeriod=0", "CaptureMethod=1"});
  coredouble::Bytes stream;
  auto add = [&](const std::string& name, const coredouble::Bytes& msgBody) {
    coredouble::Bytes framed =
        coredouble::frameContent(coredouble::messageContent(name, msgBody), 7);
    stream.insert(stream.end(), framed.begin(), framed.end());
  };
  add("start", {});
  add("keyEvent", body::keyEvent(0x61, true));
  add("pointerEvent", body::pointerEvent(-1, 70000, 0x81, false));
  add("clientCutText", body::clientCutText("pasted text"));
  add("setParams", body::setParams({{"UpdateBatchDelay", "2", 10}}));
  add("fbUpdateRequest", {});
  core.sendSplit(stream, 1, 0);
  std::optional<coredouble::Message> update = core.waitFor("fbUpdate", longWait);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->get("copied"), "");
  EXPECT_TRUE(sawLog(core, "set UpdateBatchDelay(int) to 2, priority 10"));
  EXPECT_TRUE(core.receivedNamed("badMsg").empty());
  expectQuitOnClose(core);
}

TEST(Agent, ATruncatedBodyOrAnOverlongValueEndsTheChannelAndTheAgentWithZero) {
  struct Case {
    const char* what;
    bool start;
    const char* name;
    coredouble::Bytes body;
  };
  const Case cases[] = {
      {"setParams without its value", false, "setParams",
       coredouble::WireWriter().str8("EnableClipboard").bytes},
      {"setParams without its priority", false, "setParams",
       coredouble::WireWriter().str8("EnableClipboard").str32("1").u16(0).bytes},
      {"setParams value of 1025 bytes", false, "setParams",
       body::setParams({{"Log", std::string(1025, 'x'), 10}})},
      {"SetXServerOwner without its gid", false, "SetXServerOwner",
       coredouble::WireWriter().u64(1000).u32(0).bytes},
      {"pointerEvent without relative", true, "pointerEvent",
       coredouble::WireWriter().s32(1).s32(2).u32(0).bytes},
      {"keyEvent without down", true, "keyEvent", coredouble::WireWriter().u32(0x61).bytes},
      {"clientCutText shorter than its length", true, "clientCutText",
       coredouble::WireWriter().s32(10).raw("abc", 3).bytes},
      {"clientCutText of a negative length", true, "clientCutText",
       coredouble::WireWriter().s32(-1).bytes},
      {"clientCutText beyond the longest text", true, "clientCutText",
       coredouble::WireWriter().s32(0x7fffffff).raw("abc", 3).bytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CoreDouble core;
    startAgent(core);
    if (c.start)
      core.send("start");
    core.send(c.name, c.body);
    EXPECT_TRUE(core.waitClosed(longWait));
    EXPECT_EQ(core.waitExit(longWait), 0);
    expectWellFormed(core);
  }

  // The longest value is taken.
  CoreDouble core;
  startAgent(core);
  core.send("setParams", body::setParams({{"_AgentDebugUpdates", std::string(1024, '1'), 10}}));
  EXPECT_EQ(answerTo(core, "stop", {}), "stop (desktop started 0)");
  expectQuitOnClose(core);
}

TEST(Agent, OneUpdatePerRequestAndNoneBeforeUpdatePeriodHasPassed) {
  // Polling every millisecond has a change ready at all times, so only the pacing holds updates
  // back.
  CoreDouble core;
  startAgent(core, {"UpdatePeriod=0", "CaptureMethod=1", "PollInterval=1"});
  core.send("start");
  for (int i = 0; i < 3; ++i) {
    core.send("fbUpdateRequest");
    ASSERT_TRUE(core.waitFor("fbUpdate", longWait)) << i;
  }
  // Requests in a row: each is served at most once (a repeat that comes before its update is
  // one request; which ones do depends on when the changes are ready), and nothing comes after.
  core.send("fbUpdateRequest");
  core.send("fbUpdateRequest");
  core.send("fbUpdateRequest");
  ASSERT_TRUE(core.waitFor("fbUpdate", longWait));
  for (int more = 0; more < 3 && core.waitFor("fbUpdate", quietWait); ++more) {
  }
  size_t updates = core.receivedNamed("fbUpdate").size();
  EXPECT_GE(updates, 4u);
  EXPECT_LE(updates, 6u);
  std::string screen = core.receivedNamed("initRectAndPf").at(0).get("rect");
  // A batch whose change already went out with the update before sends nothing.
  for (const coredouble::Message& update : core.receivedNamed("fbUpdate"))
    EXPECT_EQ(update.get("changed"), screen) << update.describe();
  expectQuitOnClose(core);

  // With a period longer than the test, the second request is never served.
  CoreDouble slow;
  startAgent(slow, {"UpdatePeriod=2147483647", "CaptureMethod=1"});
  slow.send("start");
  slow.send("fbUpdateRequest");
  ASSERT_TRUE(slow.waitFor("fbUpdate", longWait));
  slow.send("fbUpdateRequest");
  EXPECT_FALSE(slow.waitFor("fbUpdate", quietWait));
  expectQuitOnClose(slow);
}

TEST(Agent, ABodyShorterThanItsFieldsEndsTheChannelAndTheAgentWithZero) {
  CoreDouble core;
  ASSERT_TRUE(core.start(agent(), longWait));
  expectGreeting(core);
  core.send("setParams", coredouble::WireWriter().str8("EnableClipboard").bytes);
  EXPECT_TRUE(core.waitClosed(longWait));
  EXPECT_EQ(core.waitExit(longWait), 0);
  expectWellFormed(core);
}

TEST(Agent, WithoutItsDisplayTheAgentEndsAfterTheHandshake) {
  AgentLaunch launch = agent();
  testsupport::SavedEnv saved("DISPLAY");
  setenv("DISPLAY", ":65000", 1);  // no such server
  CoreDouble core;
  ASSERT_TRUE(core.start(launch, longWait));
  expectRefusal(core);
}

TEST(Agent, EndsWhenItsXServerDies) {
  testsupport::XvfbOptions options;
  options.width = 64;
  options.height = 64;
  testsupport::Xvfb server(options);
  AgentLaunch launch = agent();
  testsupport::Xvfb::DisplayEnv display(server);
  CoreDouble core;
  ASSERT_TRUE(core.start(launch, longWait));
  expectGreeting(core);
  server.kill();
  std::optional<int> code = core.waitExit(longWait);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  EXPECT_TRUE(core.waitClosed(longWait));
}

// Started with standard error closed, the agent must not let the channel take descriptor 2:
// lines written to standard error would then break the channel's framing.
TEST(Agent, StandardErrorClosedAtStartNeverBecomesTheChannel) {
  testsupport::TempDir dir;
  std::string wrapper = dir.write("agent.sh", "#!/bin/sh\nexec 2>&-\nexec " + std::string(QIV_AGENT_PATH) +
                                                   " \"$@\"\n", 0755);
  CoreDouble core;
  AgentLaunch launch = agent(Channel::socketPath, {"Log=*:stderr:100,*:ipc:200"});
  launch.program = wrapper;
  ASSERT_TRUE(core.start(launch, longWait));
  expectGreeting(core);
  core.send("setLogLevel", body::setLogLevel(200));
  core.send("stop");
  EXPECT_TRUE(core.waitForLog("Bad message from server stop", longWait));
  expectQuitOnClose(core);
}

// Also while the agent tears down: signals keep coming until it has exited.
TEST(Agent, EndsWithZeroOnSigintAndSigterm) {
  for (int sig : {SIGTERM, SIGINT}) {
    CoreDouble core;
    ASSERT_TRUE(core.start(agent(), longWait));
    expectGreeting(core);
    std::optional<int> code;
    // A signal every few milliseconds until the agent has gone, so that some arrive while it
    // tears down.
    for (auto give = std::chrono::steady_clock::now() + std::chrono::milliseconds(longWait);
         !(code = core.waitExit(0)) && std::chrono::steady_clock::now() < give;) {
      core.signal(sig);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(code, 0) << sig;
    EXPECT_TRUE(core.waitClosed(longWait));
    expectWellFormed(core);
  }
}

// A server core that resets the channel has left as surely as one that closes it, also when the
// agent first finds out by a failed write: here the forwarding of its log lines fails while it
// still reads the settings the server core sent before it went (each logs an error and sends
// nothing).
TEST(Agent, AChannelResetByTheServerCoreEndsTheAgentWithZero) {
  coredouble::Bytes settings = coredouble::repeated(
      coredouble::wireMessage("setParams", body::setParams({{"NoSuchParameter", "1", 10}})),
      50000);
  for (Channel channel : {Channel::socketPath, Channel::inheritedTcp}) {
    for (int run = 0; run < 6; ++run) {
      SCOPED_TRACE("TCP " + std::to_string(channel == Channel::inheritedTcp) + ", run " +
                   std::to_string(run));
      CoreDouble core;
      ASSERT_TRUE(core.start(agent(channel), longWait));
      expectGreeting(core);
      core.send("setLogLevel", body::setLogLevel(200));
      // Lines are forwarded from now on.
      ASSERT_TRUE(core.waitForLog("", longWait));
      core.setSendBuffer(static_cast<int>(2 * settings.size()));
      core.signal(SIGSTOP);
      core.sendBytes(settings);
      core.resetChannel();
      core.signal(SIGCONT);
      EXPECT_EQ(core.waitExit(longWait), 0);
    }
  }
}

// A server core that sends requests faster than the agent handles them still gets frames: the
// channel leaves the agent's loop its turn (timers, capture) between its passes. Polling every
// millisecond has a change ready at all times, so only the loop's turns limit the frames. The
// whole flood is in the channel before the agent reads any of it, so that it never finds the
// channel empty until the flood is over, however fast it is.
TEST(Agent, FramesKeepComingDuringAFloodOfRequests) {
  CoreDouble core;
  startAgent(core, {"UpdatePeriod=0", "CaptureMethod=1", "PollInterval=1"});
  core.startDesktop(longWait);
  coredouble::Bytes flood =
      coredouble::repeated(coredouble::wireMessage("fbUpdateRequest"), 1000000);
  // Answered after the last request has been handled.
  coredouble::Bytes answered = coredouble::wireMessage("noSuchMessage");
  flood.insert(flood.end(), answered.begin(), answered.end());
  core.setSendBuffer(static_cast<int>(2 * flood.size()));
  size_t from = core.received.size();
  core.signal(SIGSTOP);
  core.sendBytes(flood);
  core.signal(SIGCONT);
  ASSERT_TRUE(core.waitFor("badMsg", 10 * longWait));
  size_t frames = 0;
  for (size_t i = from; i < core.received.size(); ++i)
    frames += core.received[i].name == "fbUpdate";
  EXPECT_GE(frames, 10u);
  expectQuitOnClose(core);
}

// A server core that has stopped reading, or that reads slowly, does not hold the agent's exit
// after SIGTERM up: everything still to be sent has about a second in all, however many writes
// it takes. Keys and buttons held are released all the same.
TEST(Agent, SigtermEndsTheAgentSoonWhenTheServerCoreReadsSlowlyOrNotAtAll) {
  Display* dpy = testsupport::Xvfb::shared().client();
  KeyCode a = XKeysymToKeycode(dpy, XK_a);
  auto keyDown = [&] {
    char keys[32];
    XQueryKeymap(dpy, keys);
    return (keys[a / 8] & (1 << (a % 8))) != 0;
  };
  auto buttonDown = [&] {
    Window root, child;
    int rootX, rootY, x, y;
    unsigned mask = 0;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rootX, &rootY, &x, &y, &mask);
    return (mask & Button1Mask) != 0;
  };
  // What the agent did reaches the X server in its own time.
  auto becomes = [](const std::function<bool()>& held, bool want) {
    auto give = std::chrono::steady_clock::now() + std::chrono::milliseconds(longWait);
    while (held() != want && std::chrono::steady_clock::now() < give)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return held() == want;
  };
  // Generous for a slow machine, and far below what the backlog takes at the slow pace: about
  // 20 MB, of which the agent's socket holds about 200 KB per pass: more than half a minute.
  constexpr int exitBound = 10000;
  struct Case {
    const char* what;
    // Reads of at most 64 KB every 400 ms, enough to empty the agent's socket, so that no
    // single write of the agent waits long; 0: nothing is read any more.
    int chunksPerRead;
  };
  const Case cases[] = {{"stopped reading", 0}, {"reads 256 KB every 400 ms", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CoreDouble core;
    startAgent(core);
    core.startDesktop(longWait);
    // Every unknown name is answered; as nothing is read until SIGTERM, the answers fill the
    // socket and then the agent's own buffer.
    core.sendBytes(coredouble::repeated(coredouble::wireMessage(std::string(250, 'x')), 80000));
    // Taken after the flood, so the whole backlog is there once they have taken effect.
    core.send("keyEvent", body::keyEvent(XK_a, true));
    core.send("pointerEvent", body::pointerEvent(10, 10, 1, false));
    ASSERT_TRUE(becomes(keyDown, true));
    ASSERT_TRUE(becomes(buttonDown, true));
    core.signal(SIGTERM);
    std::optional<int> code;
    for (auto give = std::chrono::steady_clock::now() + std::chrono::milliseconds(exitBound);
         !(code = core.waitExit(0)) && std::chrono::steady_clock::now() < give;) {
      for (int chunk = 0; chunk < c.chunksPerRead && core.readSome(0); ++chunk) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(c.chunksPerRead > 0 ? 400 : 10));
    }
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(becomes(keyDown, false));
    EXPECT_TRUE(becomes(buttonDown, false));
  }
}

} // namespace
