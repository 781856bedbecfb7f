// The agent's clipboard end to end: text that another X client puts on the clipboard reaches the
// stand-in server core, and text the server core sends becomes the desktop's selections.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// After gtest, whose names Xlib's macros would take.
#include "testsupport/SelectionPeer.h"
#include "testsupport/Xvfb.h"
#include "tools/coredouble/CoreDouble.h"

namespace {

using coredouble::CoreDouble;
using coredouble::Message;
using testsupport::SelectionPeer;

constexpr int longWait = 20000;
constexpr int quietWait = 500;

// The agent started on its own X server, with another client beside it.
class AgentClipboard {
public:
  explicit AgentClipboard(std::vector<std::string> settings)
      : displayEnv(xvfb), peer(xvfb.displayName()) {
    coredouble::AgentLaunch launch;
    launch.program = QIV_AGENT_PATH;
    launch.settings = std::move(settings);
    core.startGreeted(launch, 100, longWait);
    core.startDesktop(longWait);
    // Changes while a fetch runs are not noticed: the first fetch, which finds nothing, ends
    // with the refusals that follow this line.
    if (!logged("No CLIPBOARD selection timestamp"))
      throw std::runtime_error("no first fetch");
    cutText(300);
  }

  // Whether a log line holding text came, or comes within the long wait.
  bool logged(const std::string& text) {
    for (const std::string& line : core.logLines())
      if (line.find(text) != std::string::npos)
        return true;
    return core.waitForLog(text, longWait).has_value();
  }

  // The next "serverCutText" while the peer serves its selections; none within waitMs.
  std::optional<std::string> cutText(int waitMs = longWait) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (std::chrono::steady_clock::now() < deadline) {
      peer.serve();
      std::optional<Message> msg = core.receive(20);
      if (msg && msg->name == "serverCutText")
        return msg->get("text");
    }
    return std::nullopt;
  }

  // The peer's request for the selection as target, answered by the agent.
  SelectionPeer::Reply read(Atom selection, Atom target) {
    SelectionPeer::Reply reply;
    EXPECT_TRUE(peer.convert(selection, target, peer.atom("QIV_TEST"), &reply, [] {}, longWait));
    return reply;
  }

  // Sends the text and waits until the agent has taken the selections with it.
  void clientCutText(const std::string& text) {
    core.send("clientCutText", coredouble::body::clientCutText(text));
    EXPECT_TRUE(core.waitForLog("Acquiring PRIMARY and CLIPBOARD selections", longWait));
  }

  testsupport::Xvfb xvfb;
  testsupport::Xvfb::DisplayEnv displayEnv;
  SelectionPeer peer;
  CoreDouble core;
};

TEST(AgentClipboard, AnotherClientsTextArrivesAsServerCutTextButTheTextAtStartDoesNot) {
  AgentClipboard agent({"EnableClipboard=1"});
  Atom clipboard = agent.peer.atom("CLIPBOARD");
  agent.peer.own(clipboard, "from X \xc3\xa4");
  EXPECT_EQ(agent.cutText(), "from X \xc3\xa4");
  // A STRING-only owner's Latin-1 and an owner's bad UTF-8 arrive as valid UTF-8.
  agent.peer.own(clipboard, "caf\xe9", SelectionPeer::Serve::stringOnly);
  EXPECT_EQ(agent.cutText(), "caf\xc3\xa9");
  agent.peer.own(clipboard, "bad\xff");
  EXPECT_EQ(agent.cutText(), "bad\xef\xbf\xbd");
  // PRIMARY is followed by default (SendPrimary).
  agent.peer.own(XA_PRIMARY, "primary");
  EXPECT_EQ(agent.cutText(), "primary");
  // Too large to take: the viewers' clipboards are not wiped with an empty text.
  agent.peer.own(clipboard, std::string(100, 'x'), SelectionPeer::Serve::incr);
  EXPECT_EQ(agent.cutText(quietWait), std::nullopt);

  // A viewer's text is the agent's own: not sent back.
  agent.clientCutText("viewer");
  EXPECT_EQ(agent.cutText(quietWait), std::nullopt);
}

TEST(AgentClipboard, TheTextAlreadyThereIsNotSentOnlyTheNextChange) {
  testsupport::Xvfb xvfb;
  testsupport::Xvfb::DisplayEnv env(xvfb);
  SelectionPeer early(xvfb.displayName());
  early.own(XA_PRIMARY, "already there");
  coredouble::AgentLaunch launch;
  launch.program = QIV_AGENT_PATH;
  launch.settings = {"EnableClipboard=1"};
  CoreDouble core;
  ASSERT_TRUE(core.start(launch, longWait));
  core.send("start");
  std::optional<std::string> text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(longWait);
  bool changed = false;
  while (!text && std::chrono::steady_clock::now() < deadline) {
    early.serve();
    std::optional<Message> msg = core.receive(20);
    if (msg && msg->name == "serverCutText")
      text = msg->get("text");
    // Once the desktop runs and the first fetch had its answer, the text changes.
    if (!changed && !core.receivedNamed("setPixelBuffer").empty()) {
      for (int i = 0; i < 50; ++i) {
        early.serve();
        core.receive(10);
      }
      early.own(XA_PRIMARY, "changed");
      changed = true;
    }
  }
  EXPECT_EQ(text, "changed");
}

TEST(AgentClipboard, AViewersTextBecomesTheSelectionsInBothEncodings) {
  AgentClipboard agent({"EnableClipboard=1"});
  Atom clipboard = agent.peer.atom("CLIPBOARD");
  Atom utf8 = agent.peer.atom("UTF8_STRING");
  agent.clientCutText("na\xc3\xafve \xe2\x82\xac");
  for (Atom selection : {Atom(XA_PRIMARY), clipboard}) {
    EXPECT_EQ(agent.read(selection, utf8).bytes, "na\xc3\xafve \xe2\x82\xac");
    SelectionPeer::Reply latin1 = agent.read(selection, XA_STRING);
    EXPECT_EQ(latin1.type, Atom(XA_STRING));
    EXPECT_EQ(latin1.bytes, "na\xefve \x80");
  }
  int n = 0;
  char* cut = XFetchBytes(agent.peer.display, &n);
  EXPECT_EQ(std::string(cut ? cut : "", size_t(n)), "na\xefve \x80");
  if (cut)
    XFree(cut);

  // A large text, served whole.
  std::string large(3 << 20, 'L');
  agent.clientCutText(large);
  EXPECT_EQ(agent.read(clipboard, utf8).bytes, large);

  // A requestor that goes away before its answer does not end the agent.
  {
    SelectionPeer gone(agent.xvfb.displayName());
    XConvertSelection(gone.display, clipboard, utf8, gone.atom("P"), gone.window, CurrentTime);
    XSync(gone.display, False);
  }
  EXPECT_EQ(agent.read(clipboard, utf8).bytes, large);
  EXPECT_FALSE(agent.core.waitExit(0).has_value());
}

TEST(AgentClipboard, WithoutEnableClipboardNothingIsSentButAViewersTextIsStillTaken) {
  AgentClipboard agent({});
  agent.peer.own(agent.peer.atom("CLIPBOARD"), "not sent");
  EXPECT_EQ(agent.cutText(quietWait * 2), std::nullopt);
  agent.clientCutText("taken");
  EXPECT_EQ(agent.read(XA_PRIMARY, agent.peer.atom("UTF8_STRING")).bytes, "taken");
}

} // namespace
