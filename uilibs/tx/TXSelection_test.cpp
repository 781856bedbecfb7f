// gtest comes before the X headers, whose None and Bool macros it cannot take.
#include <gtest/gtest.h>

#include <X11/Xatom.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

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

void pumpToolkit() {
  XSync(tx::dpy, False);
  tx::processXEvents();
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

} // namespace
