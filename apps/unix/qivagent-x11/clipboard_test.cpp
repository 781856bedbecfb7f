// The agent's clipboard end to end: text that another X client puts on the clipboard reaches the
// stand-in server core, and text the server core sends becomes the desktop's selections.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

// After gtest, whose names Xlib's macros would take.
#include "testsupport/ClientFlood.h"
#include "testsupport/SavedEnv.h"
#include "testsupport/SelectionPeer.h"
#include "testsupport/TempDir.h"
#include "testsupport/Xvfb.h"
#include "tools/coredouble/CoreDouble.h"

// Last: its min and max macros would break the headers above.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace {

using coredouble::CoreDouble;
using coredouble::Message;
using testsupport::SelectionPeer;

constexpr int longWait = 20000;

constexpr int quietWait = 500;

// The next "serverCutText" while owner serves its selections; none within waitMs.
std::optional<std::string> nextCutText(CoreDouble& core, SelectionPeer& owner,
                                       int waitMs = longWait) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (std::chrono::steady_clock::now() < deadline) {
    owner.serve();
    std::optional<Message> msg = core.receive(20);
    if (msg && msg->name == "serverCutText")
      return msg->get("text");
  }
  return std::nullopt;
}

// Every "serverCutText" received so far.
std::vector<std::string> cutTexts(const CoreDouble& core) {
  std::vector<std::string> texts;
  for (const Message& msg : core.receivedNamed("serverCutText"))
    texts.push_back(msg.get("text"));
  return texts;
}

// Sends a viewer's text and waits until the agent has taken the selections with it. For that it
// waits for the X server (for the server time), after it handled every message sent before: its
// requests for clipboard change events made at "start" have then taken effect.
void viewerText(CoreDouble& core, const std::string& text) {
  core.send("clientCutText", coredouble::body::clientCutText(text));
  EXPECT_TRUE(core.waitForLog("Acquiring PRIMARY and CLIPBOARD selections", longWait));
}

// How the agent notices clipboard changes: its settings, and where it finds its libraries first.
struct Noticing {
  const char* what;
  std::vector<std::string> settings;
  std::string libraryPath;
};

// Through XFixes, and by polling every 50 ms where libs gives it an empty XFixes library.
std::vector<Noticing> noticingWays(const testsupport::TempDir& libs) {
  EXPECT_EQ(symlink(QIV_TESTLIBS "/absent/libXfixes.so.3", (libs / "libXfixes.so.3").c_str()), 0);
  return {{"XFixes", {"EnableClipboard=1"}, ""},
          {"polling", {"EnableClipboard=1", "poll=50"}, libs.path()}};
}

// The agent started on its own X server, with another client beside it.
class AgentClipboard {
public:
  // With libraryPath, the agent alone finds its libraries there first.
  explicit AgentClipboard(std::vector<std::string> settings,
                          const testsupport::XvfbOptions& options = {},
                          const std::string& libraryPath = "")
      : xvfb(options), displayEnv(xvfb), peer(xvfb.displayName()) {
    coredouble::AgentLaunch launch;
    launch.program = QIV_AGENT_PATH;
    launch.settings = std::move(settings);
    {
      testsupport::SavedEnv savedPath("LD_LIBRARY_PATH");
      if (!libraryPath.empty())
        setenv("LD_LIBRARY_PATH", libraryPath.c_str(), 1);
      core.startGreeted(launch, 100, longWait);
    }
    pixelBuffer = core.startDesktop(longWait);
    // The first fetch has asked: the text found at start is not sent, what changes from now on
    // is (also while that fetch still runs).
    if (!logged("No CLIPBOARD selection timestamp"))
      throw std::runtime_error("no first fetch");
    viewerText(core, "at start");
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
    return nextCutText(core, peer, waitMs);
  }

  // The peer's request for the selection as target, answered by the agent.
  SelectionPeer::Reply read(Atom selection, Atom target) {
    SelectionPeer::Reply reply;
    EXPECT_TRUE(peer.convert(selection, target, peer.atom("QIV_TEST"), &reply, [] {}, longWait));
    return reply;
  }

  // Sends the text and waits until the agent has taken the selections with it.
  void clientCutText(const std::string& text) { viewerText(core, text); }

  // Draws on the screen and waits for the frame that follows.
  bool servesAFrame() {
    Display* d = peer.display;
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    XSetForeground(d, gc, (frames++ * 0x123457) & 0xffffff);
    XFillRectangle(d, DefaultRootWindow(d), gc, 0, 0, 32, 32);
    XFreeGC(d, gc);
    XSync(d, False);
    core.send("fbUpdateRequest");
    return core.waitFor("fbUpdate", longWait).has_value();
  }

  testsupport::Xvfb xvfb;
  testsupport::Xvfb::DisplayEnv displayEnv;
  SelectionPeer peer;
  CoreDouble core;
  Message pixelBuffer;
  int frames = 1;
};

// Sends an event of 32 wire bytes to the window, as any client can: also one whose type belongs
// to an extension, which XSendEvent would not encode.
void sendWireEvent(Display* dpy, Window to, const void* wire) {
  LockDisplay(dpy);
  xSendEventReq* req;
  GetReq(SendEvent, req);
  req->propagate = 0;
  req->destination = to;
  req->eventMask = 0;
  memcpy(&req->event, wire, sizeof req->event);
  UnlockDisplay(dpy);
  SyncHandle();
  XSync(dpy, False);
}

// The agent's windows that hold a property, but not the one given.
Window windowWithProperty(Display* display, Atom property, Window except) {
  Window root, parent, found = 0;
  Window* children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &n))
    return 0;
  for (unsigned i = 0; i < n && children; ++i) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (children[i] != except &&
        XGetWindowProperty(display, children[i], property, 0, 0, False, AnyPropertyType, &type,
                           &format, &items, &after, &data) == Success &&
        type != None)
      found = children[i];
    if (data)
      XFree(data);
  }
  if (children)
    XFree(children);
  return found;
}

// Whether a POSIX segment of that name, or its marker in a per-user temporary folder, exists.
bool posixSegmentLeft(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::exists("/dev/shm" + path, ec))
    return true;
  for (const auto& entry : std::filesystem::directory_iterator("/tmp", ec))
    if (entry.path().filename().string().rfind(".", 0) == 0 &&
        std::filesystem::exists(entry.path().string() + "/shm/Posix" + path, ec))
      return true;
  return false;
}

// Runs until the peer has a request of the agent waiting, which it leaves unanswered.
bool requestWaits(SelectionPeer& owner, CoreDouble& core) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(longWait);
  while (std::chrono::steady_clock::now() < deadline) {
    XSync(owner.display, False);
    XEvent event;
    if (XCheckTypedEvent(owner.display, SelectionRequest, &event)) {
      XPutBackEvent(owner.display, &event);
      return true;
    }
    core.receive(20);
  }
  return false;
}

// The request of the agent that the owner holds (after requestWaits).
XSelectionRequestEvent heldRequest(SelectionPeer& owner) {
  XEvent event;
  XPeekEvent(owner.display, &event);
  return event.xselectionrequest;
}

// Runs until the window lacks the property, as client sees it.
bool propertyGone(SelectionPeer& client, Window window, Atom property, CoreDouble& core) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(longWait);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!client.hasProperty(window, property))
      return true;
    core.receive(20);
  }
  return false;
}

// Runs, owner serving its selections, until a log line holding text comes.
bool servedUntilLog(CoreDouble& core, SelectionPeer& owner, const std::string& text) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(longWait);
  while (std::chrono::steady_clock::now() < deadline) {
    owner.serve();
    std::optional<Message> msg = core.receive(20);
    if (msg && msg->name == "logMsg" && msg->describe().find(text) != std::string::npos)
      return true;
  }
  return false;
}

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

// Without XFixes the agent polls, and an owner's TIMESTAMP decides whether a selection changed.
// Where it tells nothing (answered with the text, with 0, or refused, as some programs do), each
// copy still reaches the server core: a copy is a new owner window (here each one made after the
// last owner ended, so the server gives it the same id), while the agent holds PRIMARY (followed)
// since a viewer's text.
TEST(AgentClipboard, WithoutXFixesCopiesOfOwnersWithoutAUsableTimestampAreSent) {
  testsupport::TempDir libs;
  ASSERT_EQ(symlink(QIV_TESTLIBS "/absent/libXfixes.so.3", (libs / "libXfixes.so.3").c_str()), 0);
  AgentClipboard agent({"EnableClipboard=1", "poll=50"}, {}, libs.path());
  ASSERT_TRUE(agent.logged("XFixes extension not present"));
  Atom clipboard = agent.peer.atom("CLIPBOARD");
  struct Case {
    const char* what;
    SelectionPeer::Stamp stamp;
  } cases[] = {
      {"TIMESTAMP answered with the text", SelectionPeer::Stamp::text},
      {"TIMESTAMP answered with 0", SelectionPeer::Stamp::zero},
      {"TIMESTAMP refused", SelectionPeer::Stamp::refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SelectionPeer owner(agent.xvfb.displayName());
    owner.stamp = c.stamp;
    owner.own(clipboard, c.what);
    EXPECT_EQ(nextCutText(agent.core, owner), std::string(c.what));
  }

  // Another client names a window of the agent as the owner (and answers for it, as the server
  // sends it the requests): the agent watches no window of its own for the owner's end, which
  // would take the events that window needs.
  agent.clientCutText("viewer");
  SelectionPeer namer(agent.xvfb.displayName());
  namer.stamp = SelectionPeer::Stamp::zero;
  Window timeWindow = windowWithProperty(namer.display, namer.atom("TIMESTAMP"),
                                         XGetSelectionOwner(namer.display, clipboard));
  ASSERT_NE(timeWindow, 0u);
  XSetSelectionOwner(namer.display, clipboard, timeWindow, namer.now());
  char line[80];
  snprintf(line, sizeof line, "CLIPBOARD selection has a new owner 0x%lx", timeWindow);
  EXPECT_TRUE(servedUntilLog(agent.core, namer, line));
  agent.clientCutText("still taken");
  EXPECT_EQ(agent.read(clipboard, agent.peer.atom("UTF8_STRING")).bytes, "still taken");
  EXPECT_FALSE(agent.core.waitExit(0).has_value());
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
  core.startGreeted(launch, 100, longWait);
  core.send("start");
  // The first fetch has its text.
  ASSERT_TRUE(servedUntilLog(core, early, "Got PRIMARY selection as"));
  viewerText(core, "viewer");
  early.own(XA_PRIMARY, "changed");
  std::optional<Message> sent;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(longWait);
  while (!sent && std::chrono::steady_clock::now() < deadline) {
    early.serve();
    std::optional<Message> msg = core.receive(20);
    if (msg && msg->name == "serverCutText")
      sent = msg;
  }
  std::vector<std::string> texts;
  for (const Message& msg : core.receivedNamed("serverCutText"))
    texts.push_back(msg.get("text"));
  EXPECT_EQ(texts, std::vector<std::string>{"changed"});
}

// With a clipboard owner that never answers at start, the first fetch times out; the copies
// made meanwhile and after it are each sent.
TEST(AgentClipboard, EveryCopyAfterASilentOwnerAtStartIsSent) {
  testsupport::Xvfb xvfb;
  testsupport::Xvfb::DisplayEnv env(xvfb);
  auto silent = std::make_unique<SelectionPeer>(xvfb.displayName());
  silent->own(silent->atom("CLIPBOARD"), "never");
  coredouble::AgentLaunch launch;
  launch.program = QIV_AGENT_PATH;
  launch.settings = {"EnableClipboard=1"};
  CoreDouble core;
  core.startGreeted(launch, 100, longWait);
  core.startDesktop(longWait);
  ASSERT_TRUE(requestWaits(*silent, core));
  silent.reset();
  viewerText(core, "at start");
  SelectionPeer peer(xvfb.displayName());
  for (const char* text : {"one", "two", "three"}) {
    peer.own(peer.atom("CLIPBOARD"), text);
    std::optional<std::string> sent;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(longWait);
    while (!sent && std::chrono::steady_clock::now() < deadline) {
      peer.serve();
      std::optional<Message> msg = core.receive(20);
      if (msg && msg->name == "serverCutText")
        sent = msg->get("text");
    }
    EXPECT_EQ(sent, text);
  }
}

// A text with a NUL keeps every byte from another client to the server core, and from a viewer
// to the selections (both forms) and cut buffer 0.
TEST(AgentClipboard, ATextWithANulKeepsEveryByteBothWays) {
  AgentClipboard agent({"EnableClipboard=1"});
  std::string text("ab\0cd", 5);
  agent.peer.own(agent.peer.atom("CLIPBOARD"), text);
  EXPECT_EQ(agent.cutText(), text);

  std::string viewer("\xc3\xa4" "b\0cd", 6);
  std::string latin1("\xe4" "b\0cd", 5);
  agent.clientCutText(viewer);
  for (Atom selection : {Atom(XA_PRIMARY), agent.peer.atom("CLIPBOARD")}) {
    EXPECT_EQ(agent.read(selection, agent.peer.atom("UTF8_STRING")).bytes, viewer);
    EXPECT_EQ(agent.read(selection, XA_STRING).bytes, latin1);
  }
  int n = 0;
  char* cut = XFetchBytes(agent.peer.display, &n);
  EXPECT_EQ(std::string(cut ? cut : "", size_t(n)), latin1);
  if (cut)
    XFree(cut);
}

// Events and properties that any other client can send or change do not end the agent: it
// keeps serving frames, and its capture segment (POSIX, without MIT-SHM) goes with it.
TEST(AgentClipboard, AnotherClientCannotEndTheAgent) {
  testsupport::XvfbOptions options;
  options.width = 320;
  options.height = 240;
  options.disabledExtensions = {"MIT-SHM"};
  AgentClipboard agent({"EnableClipboard=1"}, options);
  ASSERT_EQ(agent.pixelBuffer.num("shmKind"), 0);
  std::string segment = agent.pixelBuffer.get("shmPath");
  ASSERT_TRUE(posixSegmentLeft(segment));

  Display* d = agent.peer.display;
  Atom clipboard = agent.peer.atom("CLIPBOARD");
  Atom timestamp = agent.peer.atom("TIMESTAMP");
  // The viewer's text makes the clipboard window the owner and the server-time window exist.
  agent.clientCutText("viewer");
  Window clipboardWindow = XGetSelectionOwner(d, clipboard);
  Window timeWindow = windowWithProperty(d, timestamp, clipboardWindow);
  ASSERT_NE(clipboardWindow, 0u);
  ASSERT_NE(timeWindow, 0u);
  int opcode = 0, fixesEvents = 0, fixesErrors = 0;
  ASSERT_TRUE(XQueryExtension(d, "XFIXES", &opcode, &fixesEvents, &fixesErrors));
  const Atom noAtom = 0x1ffffff0;

  auto selectionNotify = [&](Atom selection, Atom target, Atom property) {
    agent.peer.sendSelectionNotify(clipboardWindow, selection, target, property, CurrentTime);
  };
  // An XFixes selection-owner change event as another client can forge it.
  auto fixesChange = [&](Atom selection) {
    struct {
      uint8_t type, subtype;
      uint16_t sequence;
      uint32_t window, owner, selection, timestamp, selectionTimestamp, pad[2];
    } wire{};
    static_assert(sizeof wire == 32, "one X event");
    wire.type = uint8_t(fixesEvents);  // XFixesSelectionNotify, SetSelectionOwner
    wire.window = uint32_t(clipboardWindow);
    wire.owner = uint32_t(agent.peer.window);
    wire.selection = uint32_t(selection);
    wire.timestamp = wire.selectionTimestamp = uint32_t(agent.peer.now());
    sendWireEvent(d, clipboardWindow, &wire);
  };
  struct Case {
    const char* what;
    std::function<void()> attack;
  } cases[] = {
      {"refused SelectionNotify naming no atom", [&] { selectionNotify(noAtom, timestamp, None); }},
      {"SelectionNotify of TARGETS for a selection naming no atom",
       [&] { selectionNotify(noAtom, agent.peer.atom("TARGETS"), None); }},
      {"XFixes change event for another selection", [&] { fixesChange(XA_SECONDARY); }},
      {"XFixes change event naming no atom", [&] { fixesChange(noAtom); }},
      {"server-time property retyped, then a viewer's text",
       [&] {
         XChangeProperty(d, timeWindow, timestamp, XA_STRING, 8, PropModeReplace,
                         reinterpret_cast<const unsigned char*>("x"), 1);
         XSync(d, False);
         agent.clientCutText("after retype");
       }},
  };
  bool serving = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.attack();
    serving = agent.servesAFrame() && !agent.core.waitExit(0).has_value();
    if (!serving) {
      ADD_FAILURE() << "the agent no longer serves";
      break;
    }
  }
  if (serving) {
    EXPECT_EQ(agent.read(clipboard, agent.peer.atom("UTF8_STRING")).bytes, "after retype");
    agent.core.closeChannel();
    EXPECT_EQ(agent.core.waitExit(longWait), 0);
  } else {
    agent.core.waitExit(longWait);
  }
  EXPECT_FALSE(posixSegmentLeft(segment));
}

// Another client writes the property the agent fetches text into and sends the clipboard window
// the answer to a text request, with the time the agent's last request carried: no fetch awaits
// it, so nothing is sent, with the desktop stopped or started, whatever EnableClipboard says.
TEST(AgentClipboard, AForgedAnswerIsNotSent) {
  for (const char* setting : {"EnableClipboard=0", "EnableClipboard=1"}) {
    SCOPED_TRACE(setting);
    testsupport::Xvfb xvfb;
    testsupport::Xvfb::DisplayEnv env(xvfb);
    SelectionPeer forger(xvfb.displayName());
    Atom clipboard = forger.atom("CLIPBOARD");
    Atom utf8 = forger.atom("UTF8_STRING");
    Atom textProperty = forger.atom("SELECTION_STRING");
    forger.own(clipboard, "at start");
    coredouble::AgentLaunch launch;
    launch.program = QIV_AGENT_PATH;
    launch.settings = {setting};
    CoreDouble core;
    core.startGreeted(launch, 100, longWait);
    // The agent's first fetch names its clipboard window, and the forger answers it.
    ASSERT_TRUE(requestWaits(forger, core));
    XSelectionRequestEvent request = heldRequest(forger);
    ASSERT_TRUE(servedUntilLog(core, forger, "Got CLIPBOARD selection as"));

    auto forge = [&](const std::string& text) {
      XChangeProperty(forger.display, request.requestor, textProperty, utf8, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
      forger.sendSelectionNotify(request.requestor, clipboard, utf8, textProperty, request.time);
      // Gone once the agent has handled the answer.
      EXPECT_TRUE(propertyGone(forger, request.requestor, textProperty, core));
    };
    forge("forged while stopped");
    core.startDesktop(longWait);  // answered after whatever the answer made the agent send
    forge("forged while started");
    viewerText(core, "viewer");
    EXPECT_EQ(cutTexts(core), std::vector<std::string>{});
  }
}

// Text fetched while the desktop stops is not sent: the clipboard is no longer watched. Nor is it
// what the next copy is compared with: the same text copied again once the desktop runs is sent.
TEST(AgentClipboard, AnAnswerAfterTheDesktopStoppedIsNotSent) {
  AgentClipboard agent({"EnableClipboard=1"});
  SelectionPeer owner(agent.xvfb.displayName());
  owner.own(owner.atom("CLIPBOARD"), "after stop");
  ASSERT_TRUE(requestWaits(owner, agent.core));  // TARGETS
  owner.serveOne();
  ASSERT_TRUE(requestWaits(owner, agent.core));
  XSelectionRequestEvent request = heldRequest(owner);
  agent.core.send("stop");
  ASSERT_TRUE(agent.core.waitForLog("Stopping desktop", longWait));
  owner.serve();
  EXPECT_TRUE(propertyGone(owner, request.requestor, request.property, agent.core));
  agent.core.startDesktop(longWait);  // answered after whatever the answer made the agent send
  EXPECT_EQ(cutTexts(agent.core), std::vector<std::string>{});
  // Watched again from the owner's answer on (the agent asked after it asked for change events).
  EXPECT_TRUE(servedUntilLog(agent.core, owner, "CLIPBOARD selection time is"));
  owner.own(owner.atom("CLIPBOARD"), "after stop");
  EXPECT_EQ(nextCutText(agent.core, owner), "after stop");
  EXPECT_EQ(cutTexts(agent.core), std::vector<std::string>{"after stop"});
}

// The clipboard is not watched while the desktop is stopped or EnableClipboard is off, and
// "setParams" switches it at once: a copy made meanwhile is not sent, nor once the clipboard is
// watched again (it is the text found then), but the same text copied again is, and so is the
// next copy; with XFixes and by polling.
TEST(AgentClipboard, ACopyMadeWhileNotWatchedIsNotSentUntilCopiedAgain) {
  testsupport::TempDir libs;
  auto enableClipboard = [](AgentClipboard& agent, const char* value) {
    agent.core.send("setParams", coredouble::body::setParams({{"EnableClipboard", value, 10}}));
  };
  struct Switch {
    const char* what;
    std::function<void(AgentClipboard&)> off, on;
  } switches[] = {
      {"EnableClipboard",
       [&](AgentClipboard& agent) {
         enableClipboard(agent, "0");
         agent.clientCutText("viewer");  // once it is taken, so is the setting before it
       },
       [&](AgentClipboard& agent) { enableClipboard(agent, "1"); }},
      {"stop and start",
       [](AgentClipboard& agent) {
         agent.clientCutText("viewer");
         agent.core.send("stop");
         ASSERT_TRUE(agent.core.waitForLog("Stopping desktop", longWait));
       },
       [](AgentClipboard& agent) { agent.core.startDesktop(longWait); }},
  };
  for (const Noticing& c : noticingWays(libs)) {
    for (const Switch& s : switches) {
      SCOPED_TRACE(std::string(c.what) + ", " + s.what);
      AgentClipboard agent(c.settings, {}, c.libraryPath);
      Atom clipboard = agent.peer.atom("CLIPBOARD");
      s.off(agent);
      // A copy later than the viewer's text on the server's clock: newer than any time the
      // agent has seen, so that polling would take it as a change.
      for (Time viewer = agent.peer.now(); agent.peer.now() == viewer;) {
      }
      agent.peer.own(clipboard, "while off");
      EXPECT_EQ(agent.cutText(quietWait * 2), std::nullopt);

      s.on(agent);
      // The text found when watching starts again is fetched, and not sent.
      EXPECT_TRUE(servedUntilLog(agent.core, agent.peer, "Got CLIPBOARD selection as"));
      EXPECT_EQ(agent.cutText(quietWait), std::nullopt);
      agent.peer.own(clipboard, "while off");
      EXPECT_EQ(agent.cutText(), "while off");
      agent.peer.own(clipboard, "after on");
      EXPECT_EQ(agent.cutText(), "after on");
      EXPECT_EQ(cutTexts(agent.core), (std::vector<std::string>{"while off", "after on"}));
    }
  }
}

// An owner that answers its first text request only after the agent stopped waiting for it, as a
// busy program may: the agent asks again and sends its text, not the late answer; with XFixes
// and by polling.
TEST(AgentClipboard, ATextAnsweredAfterItsFetchTimedOutIsFetchedAgain) {
  testsupport::TempDir libs;
  for (const Noticing& c : noticingWays(libs)) {
    SCOPED_TRACE(c.what);
    AgentClipboard agent(c.settings, {}, c.libraryPath);
    SelectionPeer slow(agent.xvfb.displayName());
    slow.own(slow.atom("CLIPBOARD"), "slow");
    // Answers every request until the one for the text, which it holds.
    XEvent held;
    bool holding = false;
    while (!holding && requestWaits(slow, agent.core)) {
      Atom target = heldRequest(slow).target;
      if (target == slow.atom("UTF8_STRING") || target == XA_STRING)
        holding = XCheckTypedEvent(slow.display, SelectionRequest, &held);
      else
        slow.serveOne();
    }
    ASSERT_TRUE(holding);
    // The agent asks again once its fetch timed out; then the held request is answered.
    ASSERT_TRUE(requestWaits(slow, agent.core));
    XPutBackEvent(slow.display, &held);
    slow.text = "late";
    slow.serveOne();
    slow.text = "slow";
    EXPECT_EQ(nextCutText(agent.core, slow), "slow");
    EXPECT_EQ(cutTexts(agent.core), std::vector<std::string>{"slow"});
  }
}

// Owner A answers late; B takes both selections meanwhile. B's text is sent when A's fetch
// times out, and A's late answer after it is not: B's text stays the clipboard's.
TEST(AgentClipboard, ALateAnswerIsNotSentAfterNewerText) {
  AgentClipboard agent({"EnableClipboard=1"});
  Atom clipboard = agent.peer.atom("CLIPBOARD");
  SelectionPeer slow(agent.xvfb.displayName());
  slow.own(clipboard, "slow");
  ASSERT_TRUE(requestWaits(slow, agent.core));  // TARGETS
  slow.serveOne();
  ASSERT_TRUE(requestWaits(slow, agent.core));
  XSelectionRequestEvent request = heldRequest(slow);
  agent.peer.own(XA_PRIMARY, "newer");
  agent.peer.own(clipboard, "newer");
  EXPECT_EQ(agent.cutText(), "newer");
  slow.serve();
  EXPECT_TRUE(propertyGone(slow, request.requestor, request.property, agent.core));
  agent.peer.own(clipboard, "newest");
  EXPECT_EQ(agent.cutText(), "newest");
  EXPECT_EQ(cutTexts(agent.core), (std::vector<std::string>{"newer", "newest"}));
}

// Polling, owners that give no usable TIMESTAMP (each poll then fetches the followed PRIMARY's
// text): the text held when the desktop starts is not sent, nor one copied while EnableClipboard
// is 0 once it is 1; that text copied again by a new owner is, and so is a new text of the same
// owner.
TEST(AgentClipboard, PollingSendsNoTextFoundWhenWatchingStarts) {
  testsupport::TempDir libs;
  ASSERT_EQ(symlink(QIV_TESTLIBS "/absent/libXfixes.so.3", (libs / "libXfixes.so.3").c_str()), 0);
  testsupport::Xvfb xvfb;
  testsupport::Xvfb::DisplayEnv env(xvfb);
  auto owner = [&](const std::string& text) {
    auto made = std::make_unique<SelectionPeer>(xvfb.displayName());
    made->stamp = SelectionPeer::Stamp::zero;
    made->own(XA_PRIMARY, text);
    return made;
  };
  auto atStart = owner("at start");
  coredouble::AgentLaunch launch;
  launch.program = QIV_AGENT_PATH;
  launch.settings = {"EnableClipboard=1", "poll=50"};
  CoreDouble core;
  {
    testsupport::SavedEnv savedPath("LD_LIBRARY_PATH");
    setenv("LD_LIBRARY_PATH", libs.path().c_str(), 1);
    core.startGreeted(launch, 100, longWait);
  }
  core.send("start");  // answered while the owner serves the agent's first fetch
  // Polls that fetched the text and held it back, while the owner serves them.
  auto heldBack = [&](SelectionPeer& by, int n) {
    auto count = [&] {
      int found = 0;
      for (const std::string& line : core.logLines())
        found += line.find("Filtering out duplicate cut text") != std::string::npos;
      return found;
    };
    int wanted = count() + n;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(longWait);
    while (count() < wanted && std::chrono::steady_clock::now() < deadline) {
      by.serve();
      core.receive(20);
    }
    return count() >= wanted;
  };
  EXPECT_TRUE(heldBack(*atStart, 3));
  EXPECT_EQ(cutTexts(core), std::vector<std::string>{});

  core.send("setParams", coredouble::body::setParams({{"EnableClipboard", "0", 10}}));
  viewerText(core, "viewer");  // once it is taken, so is the setting before it
  auto whileOff = owner("while off");
  EXPECT_EQ(nextCutText(core, *whileOff, quietWait), std::nullopt);
  core.send("setParams", coredouble::body::setParams({{"EnableClipboard", "1", 10}}));
  EXPECT_TRUE(heldBack(*whileOff, 3));
  EXPECT_EQ(cutTexts(core), std::vector<std::string>{});

  auto again = owner("while off");
  EXPECT_EQ(nextCutText(core, *again), "while off");
  again->own(XA_PRIMARY, "new");  // the same window
  EXPECT_EQ(nextCutText(core, *again), "new");
  EXPECT_EQ(cutTexts(core), (std::vector<std::string>{"while off", "new"}));
}

// Polling, a followed PRIMARY whose owner never answers (a stopped program) holds up no CLIPBOARD
// copy, and it is asked three times, then not again for 10 s.
TEST(AgentClipboard, AnOwnerThatNeverAnswersHoldsUpNoOtherSelection) {
  testsupport::TempDir libs;
  ASSERT_EQ(symlink(QIV_TESTLIBS "/absent/libXfixes.so.3", (libs / "libXfixes.so.3").c_str()), 0);
  AgentClipboard agent({"EnableClipboard=1", "poll=50"}, {}, libs.path());
  SelectionPeer silent(agent.xvfb.displayName());
  silent.own(XA_PRIMARY, "never");
  int asked = 0;
  // Runs until the silent owner was asked n times, counting its requests, which it never answers.
  auto askedUntil = [&](int n, int waitMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (asked < n && std::chrono::steady_clock::now() < deadline) {
      XSync(silent.display, False);
      XEvent request;
      while (XCheckTypedEvent(silent.display, SelectionRequest, &request))
        ++asked;
      agent.core.receive(20);
    }
  };
  askedUntil(1, longWait);
  Atom clipboard = agent.peer.atom("CLIPBOARD");
  agent.peer.own(clipboard, "copied");
  EXPECT_EQ(agent.cutText(), "copied");
  agent.peer.own(clipboard, "copied again");
  EXPECT_EQ(agent.cutText(), "copied again");
  // Three tries of 5 s each, then passed over.
  askedUntil(3, 3 * longWait);
  EXPECT_EQ(asked, 3);
  askedUntil(4, 12000);
  EXPECT_EQ(asked, 3);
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

// Another client floods the agent as fast as it can (hundreds of thousands of events a second):
// changes of a root property that nothing weighs, with the agent held a fifth of a second as a
// loaded machine may hold it (the X server keeps what it sends meanwhile, and the flood goes on),
// or of a property of the agent's own clipboard window (any client may write any window's
// property), also with the agent held 3 s, also the one a CLIPBOARD owner announced an INCR
// answer in, which it rewrites without waiting for the agent to take each chunk; or requests for
// the viewer's text the agent holds in PRIMARY. The agent does not take the flood into its memory,
// and a copy made during it is sent within seconds, as is one made after it. (After a hold of
// seconds the queue stays full a while; here the flood must leave the clipboard working.)
TEST(AgentClipboard, ACopyDuringAFloodIsSentAndTheAgentStaysSmall) {
  if (testsupport::addressSanitizer)
    GTEST_SKIP() << "needs an agent built without AddressSanitizer";
  struct Case {
    const char* name;
    testsupport::ClientFlood::Kind kind;
    const char* property;
    int holdMs;
    // A CLIPBOARD owner answers with INCR first; the copy is then made in PRIMARY, whose answers
    // come in properties of their own.
    bool incr;
    bool copyDuring;
  };
  const Case cases[] = {
      {"root property", testsupport::ClientFlood::rootProperty, "FLOOD", 200, false, true},
      {"own window's property", testsupport::ClientFlood::windowProperty, "FLOOD", 0, false, true},
      {"own window's property held", testsupport::ClientFlood::windowProperty, "FLOOD", 3000,
       false, false},
      {"INCR chunks", testsupport::ClientFlood::windowProperty, "SELECTION_STRING", 0, true, true},
      {"requests for the viewer's text", testsupport::ClientFlood::conversions, "PRIMARY", 0,
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentClipboard agent({"EnableClipboard=1"});
    Atom clipboard = agent.peer.atom("CLIPBOARD");
    Atom copiedInto = c.incr ? Atom(XA_PRIMARY) : clipboard;
    // The agent's clipboard window: it owns PRIMARY since the viewer's text.
    Window own = XGetSelectionOwner(agent.peer.display, XA_PRIMARY);
    ASSERT_NE(own, None);
    ASSERT_NE(own, agent.peer.window);
    // A copy before: the agent no longer owns CLIPBOARD.
    agent.peer.own(clipboard, "before the flood");
    EXPECT_EQ(agent.cutText(), "before the flood");
    SelectionPeer incrOwner(agent.xvfb.displayName());
    if (c.incr) {
      incrOwner.own(clipboard, std::string(100, 'x'), SelectionPeer::Serve::incr);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(longWait);
      while (!incrOwner.incrRequestor && std::chrono::steady_clock::now() < deadline) {
        incrOwner.serve();
        agent.core.receive(20);
      }
      ASSERT_EQ(incrOwner.incrRequestor, own);
      ASSERT_EQ(incrOwner.incrProperty, incrOwner.atom(c.property));
    }
    long long before = testsupport::processMemory(agent.core.pid, "VmRSS");
    ASSERT_GT(before, 0);
    auto start = std::chrono::steady_clock::now();
    auto floodFor = [&](std::chrono::seconds until) {
      while (std::chrono::steady_clock::now() - start < until) {
        agent.peer.serve();
        agent.core.receive(20);
      }
    };
    {
      testsupport::ClientFlood flood(agent.xvfb.displayName(), c.kind, c.property, own);
      floodFor(std::chrono::seconds(1));
      if (c.holdMs > 0) {
        ASSERT_EQ(kill(agent.core.pid, SIGSTOP), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(c.holdMs));
        ASSERT_EQ(kill(agent.core.pid, SIGCONT), 0);
      }
      floodFor(std::chrono::seconds(4));
      if (c.copyDuring) {
        agent.peer.own(copiedInto, "during the flood");
        EXPECT_EQ(agent.cutText(10000), "during the flood");
      }
      floodFor(std::chrono::seconds(20));
      flood.stop();
      EXPECT_GT(flood.changes(), 100000);
    }
    agent.peer.own(copiedInto, "after the flood");
    EXPECT_EQ(agent.cutText(), "after the flood");
    // Far below what queueing the flood costs (gigabytes).
    EXPECT_LT(testsupport::processMemory(agent.core.pid, "VmHWM") - before, 64LL << 20);
  }
}

// Polling, an owner that takes the selection again with the same window for each copy (as some
// toolkits do) stops answering for about 20 s, as a stopped program does, and is passed over
// after its tries; once it answers again, the copy it then makes is sent within 15 s.
TEST(AgentClipboard, WithoutXFixesACopyOfAnOwnerThatHungIsSentOnceItAnswersAgain) {
  testsupport::TempDir libs;
  ASSERT_EQ(symlink(QIV_TESTLIBS "/absent/libXfixes.so.3", (libs / "libXfixes.so.3").c_str()), 0);
  AgentClipboard agent({"EnableClipboard=1", "poll=50"}, {}, libs.path());
  Atom clipboard = agent.peer.atom("CLIPBOARD");
  SelectionPeer owner(agent.xvfb.displayName());
  owner.own(clipboard, "before");
  EXPECT_EQ(nextCutText(agent.core, owner), "before");

  auto hung = std::chrono::steady_clock::now();
  EXPECT_TRUE(agent.core.waitForLog("CLIPBOARD selection gave no text in 3 tries", 3 * longWait));
  while (std::chrono::steady_clock::now() - hung < std::chrono::seconds(20))
    agent.core.receive(20);
  owner.serve();  // what it was asked while it hung
  owner.own(clipboard, "after");
  EXPECT_EQ(nextCutText(agent.core, owner, 15000), "after");
  EXPECT_EQ(cutTexts(agent.core), (std::vector<std::string>{"before", "after"}));
}

} // namespace
