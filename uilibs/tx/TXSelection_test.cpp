// gtest comes before the X headers, whose None and Bool macros it cannot take.
#include <gtest/gtest.h>

#include <X11/Xatom.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/plat/TimerManager.h"
#include "testsupport/SelectionPeer.h"
#include "testsupport/ToolkitDisplay.h"
#include "uilibs/tx/TXUtil.h"
#include "uilibs/tx/TXWindow.h"
#include "uilibs/tx/XEventDispatch.h"

namespace {

using testsupport::SelectionPeer;

// Records what each converted selection left as the window's text.
class Reader : public tx::TXWindow {
public:
  Reader() : tx::TXWindow(1, 1, nullptr, 0, true, true) {}
  void selectionNotify(XSelectionEvent* event, tx::WindowProperty* data) override {
    tx::TXWindow::selectionNotify(event, data);
    texts.push_back(selectionText() ? selectionText() : "(none)");
  }
  std::vector<std::string> texts;
};

// One turn of a loop: the events that came, then the timers, which answer the requests the
// events held; then what they wrote goes out.
void pumpToolkit() {
  XSync(tx::dpy, False);
  tx::processXEvents();
  plat::TimerManager::current()->process();
  XFlush(tx::dpy);
}

// Runs the peer and the toolkit until done() holds, or a long time has passed.
void pumpUntil(SelectionPeer& peer, const std::function<bool()>& done) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < limit) {
    peer.serve();
    pumpToolkit();
  }
}

std::string displayName() {
  return testsupport::toolkitDisplay().displayName();
}

class Selections : public testing::Test {
protected:
  void SetUp() override { testsupport::toolkitDisplay(); }

  // Nested: earlier tests of the program may have left the thread a timer manager.
  plat::TimerManager timers{true};
};

// The window's answer to the peer's request.
SelectionPeer::Reply ask(SelectionPeer& peer, Atom selection, Atom target, Atom property) {
  SelectionPeer::Reply reply;
  EXPECT_TRUE(peer.convert(selection, target, property, &reply, pumpToolkit));
  return reply;
}

TEST_F(Selections, OwnedSelectionsServeTargetsTimestampAndTextInBothEncodings) {
  SelectionPeer peer(displayName());
  tx::TXWindow window(1, 1, nullptr, 0, true, true);
  Time time = tx::getServerTime();
  // a-umlaut, the euro sign, x and a character outside Latin-1.
  std::string text = "\xc3\xa4\xe2\x82\xac" "x\xc4\x80";
  window.acquireSelections(int(text.size()), text.c_str(), time);
  Atom clipboard = tx::atom_CLIPBOARD();
  Atom prop = peer.atom("QIV_TEST_PROP");

  for (Atom selection : {Atom(XA_PRIMARY), clipboard}) {
    SelectionPeer::Reply targets = ask(peer, selection, tx::atom_TARGETS(), prop);
    EXPECT_EQ(targets.property, prop);
    EXPECT_EQ(targets.type, XA_ATOM);
    EXPECT_EQ(targets.items, (std::vector<unsigned long>{tx::atom_TIMESTAMP(),
                                                         tx::atom_UTF8_STRING(), XA_STRING}));
    SelectionPeer::Reply stamp = ask(peer, selection, tx::atom_TIMESTAMP(), prop);
    EXPECT_EQ(stamp.type, XA_INTEGER);
    EXPECT_EQ(stamp.items, std::vector<unsigned long>{time});
    SelectionPeer::Reply utf8 = ask(peer, selection, tx::atom_UTF8_STRING(), prop);
    EXPECT_EQ(utf8.type, tx::atom_UTF8_STRING());
    EXPECT_EQ(utf8.bytes, text);
    SelectionPeer::Reply latin1 = ask(peer, selection, XA_STRING, prop);
    EXPECT_EQ(latin1.type, XA_STRING);
    EXPECT_EQ(latin1.bytes, "\xe4\x80x?");
  }
  // An obsolete requestor naming no property is answered in the target's name.
  SelectionPeer::Reply obsolete = ask(peer, clipboard, tx::atom_TARGETS(), None);
  EXPECT_EQ(obsolete.property, tx::atom_TARGETS());
  // Other targets are refused.
  EXPECT_EQ(ask(peer, clipboard, peer.atom("text/html"), prop).property, Atom(None));

  // Cut buffer 0 holds the Latin-1 form.
  int n = 0;
  char* cut = XFetchBytes(peer.display, &n);
  EXPECT_EQ(std::string(cut, size_t(n)), "\xe4\x80x?");
  XFree(cut);
  EXPECT_EQ(tx::selectionOwners.at(clipboard), &window);
}

// Both forms carry a length: a NUL is served like any other byte.
// Requests that come faster than a turn of the loop answers them: the first
// maxSelectionAnswersPerTurn of the turn are answered as when each comes alone, the others are
// refused, and the turn waits for the X server once for all of its answers, not per request.
TEST_F(Selections, ATurnAnswersABoundedNumberOfRequestsAndRefusesTheRest) {
  SelectionPeer peer(displayName());
  tx::TXWindow window(1, 1, nullptr, 0, true, true);
  Time time = tx::getServerTime();
  window.acquireSelections(5, "t\xc3\xa4xt", time);
  struct Case {
    Atom target;
    Atom type;  // None: refused
    std::string bytes;
    std::vector<unsigned long> items;
  } cases[] = {
      {tx::atom_TARGETS(), XA_ATOM, "", {tx::atom_TIMESTAMP(), tx::atom_UTF8_STRING(), XA_STRING}},
      {tx::atom_TIMESTAMP(), XA_INTEGER, "", {time}},
      {tx::atom_UTF8_STRING(), tx::atom_UTF8_STRING(), "t\xc3\xa4xt", {}},
      {XA_STRING, XA_STRING, "t\xe4xt", {}},
      {peer.atom("MULTIPLE"), None, "", {}},
  };
  const int nCases = int(sizeof cases / sizeof cases[0]);
  const int n = tx::maxSelectionAnswersPerTurn + 40;
  std::vector<Atom> properties;
  for (int i = 0; i < n; ++i)
    properties.push_back(peer.atom(("QIV_TEST_P" + std::to_string(i)).c_str()));
  for (int i = 0; i < n; ++i)
    XConvertSelection(peer.display, tx::atom_CLIPBOARD(), cases[i % nCases].target, properties[i],
                      peer.window, CurrentTime);
  XSync(peer.display, False);
  XSync(tx::dpy, False);  // every request is in the toolkit's queue
  unsigned long before = NextRequest(tx::dpy);
  tx::processXEvents();
  timers.process();
  unsigned long made = NextRequest(tx::dpy) - before;
  XSync(tx::dpy, False);

  XSync(peer.display, False);
  unsigned long writes = 0;
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i % nCases];
    XEvent event;
    ASSERT_TRUE(XCheckTypedWindowEvent(peer.display, peer.window, SelectionNotify, &event));
    EXPECT_EQ(event.xselection.target, c.target);
    if (i >= tx::maxSelectionAnswersPerTurn || c.type == None) {
      EXPECT_EQ(event.xselection.property, Atom(None));
      continue;
    }
    ++writes;
    ASSERT_EQ(event.xselection.property, properties[i]);
    SelectionPeer::Reply reply;
    peer.read(properties[i], &reply);
    EXPECT_EQ(reply.type, c.type);
    EXPECT_EQ(reply.bytes, c.bytes);
    EXPECT_EQ(reply.items, c.items);
  }
  // A write per answer and a notice per request, and the scope's waits.
  EXPECT_LE(made, writes + n + 2);

  // The next turn answers again.
  EXPECT_EQ(ask(peer, tx::atom_CLIPBOARD(), tx::atom_UTF8_STRING(), properties[0]).bytes,
            "t\xc3\xa4xt");
  XSetSelectionOwner(peer.display, tx::atom_CLIPBOARD(), None, CurrentTime);
  XSync(peer.display, False);
}

TEST_F(Selections, ATextWithANulIsServedWholeInBothForms) {
  SelectionPeer peer(displayName());
  tx::TXWindow window(1, 1, nullptr, 0, true, true);
  std::string text("\xc3\xa4" "b\0cd", 6);
  std::string latin1("\xe4" "b\0cd", 5);
  window.acquireSelections(int(text.size()), text.data(), tx::getServerTime());
  Atom prop = peer.atom("QIV_TEST_PROP");
  for (Atom selection : {Atom(XA_PRIMARY), tx::atom_CLIPBOARD()}) {
    EXPECT_EQ(ask(peer, selection, tx::atom_UTF8_STRING(), prop).bytes, text);
    EXPECT_EQ(ask(peer, selection, XA_STRING, prop).bytes, latin1);
  }
  int n = 0;
  char* cut = XFetchBytes(peer.display, &n);
  EXPECT_EQ(std::string(cut ? cut : "", size_t(n)), latin1);
  if (cut)
    XFree(cut);
}

TEST_F(Selections, ALostSelectionIsRefusedAndForgotten) {
  SelectionPeer peer(displayName());
  Atom prop = peer.atom("QIV_TEST_PROP");
  {
    tx::TXWindow window(1, 1, nullptr, 0, true, true);
    window.acquireSelections(4, "mine", tx::getServerTime());
    tx::TXWindow other(1, 1, nullptr, 0, true, true);
    other.ownSelection(XA_PRIMARY, tx::getServerTime());
    pumpToolkit();
    // The process's other window took PRIMARY: the SelectionClear does not forget it.
    EXPECT_EQ(tx::selectionOwners.at(XA_PRIMARY), &other);
    EXPECT_FALSE(window.ownsSelection(XA_PRIMARY));

    peer.own(tx::atom_CLIPBOARD(), "theirs");
    pumpToolkit();
    EXPECT_FALSE(window.ownsSelection(tx::atom_CLIPBOARD()));
    EXPECT_EQ(tx::selectionOwners.count(tx::atom_CLIPBOARD()), 0u);
    // A request that reaches the window for a selection it lost is refused.
    XEvent request{};
    request.xselectionrequest.type = SelectionRequest;
    request.xselectionrequest.owner = window.win();
    request.xselectionrequest.requestor = peer.window;
    request.xselectionrequest.selection = tx::atom_CLIPBOARD();
    request.xselectionrequest.target = tx::atom_UTF8_STRING();
    request.xselectionrequest.property = prop;
    XSendEvent(peer.display, window.win(), False, 0, &request);
    XSync(peer.display, False);
    pumpToolkit();
    XEvent reply;
    XSync(peer.display, False);
    ASSERT_TRUE(XCheckTypedWindowEvent(peer.display, peer.window, SelectionNotify, &reply));
    EXPECT_EQ(reply.xselection.property, Atom(None));
  }
  // Destroyed windows leave no owner behind.
  EXPECT_EQ(tx::selectionOwners.count(XA_PRIMARY), 0u);
  XSetSelectionOwner(peer.display, tx::atom_CLIPBOARD(), None, CurrentTime);
  XSync(peer.display, False);
}

TEST_F(Selections, WithoutTextOnlyTargetsAndTimestampAreAnswered) {
  SelectionPeer peer(displayName());
  tx::TXWindow window(1, 1, nullptr, 0, true, true);
  window.acquireSelections(0, nullptr, tx::getServerTime());
  Atom prop = peer.atom("QIV_TEST_PROP");
  EXPECT_EQ(ask(peer, XA_PRIMARY, tx::atom_TARGETS(), prop).property, prop);
  EXPECT_EQ(ask(peer, XA_PRIMARY, tx::atom_TIMESTAMP(), prop).property, prop);
  EXPECT_EQ(ask(peer, XA_PRIMARY, tx::atom_UTF8_STRING(), prop).property, Atom(None));
  EXPECT_EQ(ask(peer, XA_PRIMARY, XA_STRING, prop).property, Atom(None));
  int n = -1;
  char* cut = XFetchBytes(peer.display, &n);
  EXPECT_EQ(n, 0);
  if (cut)
    XFree(cut);
}

TEST_F(Selections, ARequestorThatVanishedCostsOnlyAnError) {
  tx::TXWindow window(1, 1, nullptr, 0, true, true);
  window.acquireSelections(5, "hello", tx::getServerTime());
  {
    // Asks and goes away before the answer.
    SelectionPeer gone(displayName());
    XConvertSelection(gone.display, XA_PRIMARY, tx::atom_UTF8_STRING(), gone.atom("P"),
                      gone.window, CurrentTime);
    XSync(gone.display, False);
  }
  pumpToolkit();
  SelectionPeer peer(displayName());
  EXPECT_EQ(ask(peer, XA_PRIMARY, tx::atom_UTF8_STRING(), peer.atom("P")).bytes, "hello");
}

TEST_F(Selections, ATextLongerThanOnePropertyIsRefused) {
  tx::TXWindow window(1, 1, nullptr, 0, true, true);
  long maxBytes = XExtendedMaxRequestSize(tx::dpy) * 4;
  std::string huge(size_t(maxBytes), 'a');
  window.acquireSelections(int(huge.size()), huge.c_str(), tx::getServerTime());
  SelectionPeer peer(displayName());
  Atom prop = peer.atom("P");
  EXPECT_EQ(ask(peer, XA_PRIMARY, tx::atom_UTF8_STRING(), prop).property, Atom(None));
  EXPECT_EQ(ask(peer, XA_PRIMARY, tx::atom_TARGETS(), prop).property, prop);
  int n = -1;
  char* cut = XFetchBytes(peer.display, &n);
  EXPECT_EQ(n, 0);
  if (cut)
    XFree(cut);
  // A large text that fits is served whole.
  std::string large(1 << 20, 'b');
  window.acquireSelections(int(large.size()), large.c_str(), tx::getServerTime());
  EXPECT_EQ(ask(peer, XA_PRIMARY, tx::atom_UTF8_STRING(), prop).bytes, large);
}

TEST_F(Selections, ConvertedTextBecomesValidUtf8) {
  SelectionPeer peer(displayName());
  Reader reader;
  struct Case {
    std::string bytes;
    SelectionPeer::Serve serve;
    Atom target;
    std::string text;
  } cases[] = {
      {"\xe4\x80", SelectionPeer::Serve::stringOnly, XA_STRING, "\xc3\xa4\xe2\x82\xac"},
      {"a\xff" "b", SelectionPeer::Serve::utf8AndString, tx::atom_UTF8_STRING(),
       "a\xef\xbf\xbd" "b"},
      {std::string("cut\0here", 8), SelectionPeer::Serve::utf8AndString, tx::atom_UTF8_STRING(), "cut"},
      {"refused", SelectionPeer::Serve::stringOnly, tx::atom_UTF8_STRING(), "(none)"},
  };
  for (const Case& c : cases) {
    peer.own(XA_PRIMARY, c.bytes, c.serve);
    reader.texts.clear();
    XConvertSelection(tx::dpy, XA_PRIMARY, c.target, tx::atom_SELECTION_STRING(), reader.win(),
                      CurrentTime);
    pumpUntil(peer, [&] { return !reader.texts.empty(); });
    ASSERT_EQ(reader.texts.size(), 1u);
    EXPECT_EQ(reader.texts[0], c.text);
  }
  // The synchronous form gives up after its time-out; the answer can still be waited for.
  peer.own(XA_PRIMARY, "sync");
  peer.serve();
  XSync(peer.display, False);
  EXPECT_FALSE(reader.convertSelectionSync(XA_PRIMARY, tx::atom_UTF8_STRING(), 50));
  peer.serve();
  XSync(peer.display, False);
  XEvent late;
  ASSERT_TRUE(reader.waitForEvent(SelectionNotify, 5000, &late));
  reader.handleSelectionNotify(&late.xselection);
  EXPECT_STREQ(reader.selectionText(), "sync");
  XSetSelectionOwner(peer.display, XA_PRIMARY, None, CurrentTime);
  XSync(peer.display, False);
}

TEST_F(Selections, AnIncrTransferIsDrainedAndReadAsEmpty) {
  SelectionPeer peer(displayName());
  Reader reader;
  peer.own(XA_PRIMARY, "0123456789", SelectionPeer::Serve::incr);
  XConvertSelection(tx::dpy, XA_PRIMARY, tx::atom_UTF8_STRING(), tx::atom_SELECTION_STRING(),
                    reader.win(), CurrentTime);
  pumpUntil(peer, [&] { return !reader.texts.empty() && !peer.incrRequestor; });
  EXPECT_EQ(reader.texts, std::vector<std::string>{""});
  // Every chunk was taken, the empty last one included.
  EXPECT_EQ(peer.chunksSent, 4);
  EXPECT_EQ(peer.incrRequestor, 0u);
  // Once the transfer ended, the property is left alone.
  XChangeProperty(peer.display, reader.win(), tx::atom_SELECTION_STRING(), XA_STRING, 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>("x"), 1);
  XSync(peer.display, False);
  pumpToolkit();
  tx::WindowProperty left;
  tx::getWindowProperty(&left, reader.win(), tx::atom_SELECTION_STRING(), XA_STRING, false);
  EXPECT_EQ(left.nitems, 1u);
  XSetSelectionOwner(peer.display, XA_PRIMARY, None, CurrentTime);
  XSync(peer.display, False);
}

// An owner that announces INCR and then rewrites the announced property again and again without
// waiting for it to be taken: a turn reads it once, on its latest value, however often it
// changed, and only the owner's empty last chunk ends the transfer.
TEST_F(Selections, AnIncrChunkIsReadOncePerTurnHoweverOftenItChanged) {
  SelectionPeer peer(displayName());
  Reader reader;
  peer.own(XA_PRIMARY, "0123456789", SelectionPeer::Serve::incr);
  XConvertSelection(tx::dpy, XA_PRIMARY, tx::atom_UTF8_STRING(), tx::atom_SELECTION_STRING(),
                    reader.win(), CurrentTime);
  XSync(tx::dpy, False);
  peer.serve();  // the announcement; the peer is not run again
  pumpUntil(peer, [&] { return !reader.texts.empty(); });
  ASSERT_EQ(reader.texts, std::vector<std::string>{""});

  Atom property = tx::atom_SELECTION_STRING();
  auto write = [&](const char* chunk) {
    XChangeProperty(peer.display, reader.win(), property, tx::atom_UTF8_STRING(), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(chunk),
                    int(strlen(chunk)));
  };
  // Each change taken by the toolkit before the next, as a slow owner would make them, and then
  // a burst of them.
  unsigned long before = NextRequest(tx::dpy);
  for (int i = 0; i < 300; ++i) {
    write("chunk");
    XSync(peer.display, False);
    XSync(tx::dpy, False);
    ++before;
    tx::processXEvents();
  }
  for (int i = 0; i < 2000; ++i)
    write("chunk");
  XSync(peer.display, False);
  XSync(tx::dpy, False);
  ++before;
  while (tx::processXEvents()) {
  }
  timers.process();
  EXPECT_LE(NextRequest(tx::dpy) - before, 3u);
  EXPECT_FALSE(peer.hasProperty(reader.win(), property));
  // Changes that found the property taken already did not end the transfer: the next chunk is
  // taken too.
  write("more");
  XSync(peer.display, False);
  pumpToolkit();
  EXPECT_FALSE(peer.hasProperty(reader.win(), property));

  write("");
  XSync(peer.display, False);
  pumpToolkit();
  // Over: the property is left alone.
  write("x");
  XSync(peer.display, False);
  pumpToolkit();
  EXPECT_TRUE(peer.hasProperty(reader.win(), property));
  XSetSelectionOwner(peer.display, XA_PRIMARY, None, CurrentTime);
  XSync(peer.display, False);
}

} // namespace
