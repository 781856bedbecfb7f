// gtest comes before the X headers, whose None and Bool macros it cannot take.
#include <gtest/gtest.h>

#include "uilibs/tx/TXClipboardMgr.h"

#include <X11/Xatom.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/io/FdSelectManager.h"
#include "testsupport/ParamOverride.h"
#include "testsupport/SelectionPeer.h"
#include "testsupport/ToolkitDisplay.h"
#include "uilibs/tx/TXUtil.h"
#include "uilibs/tx/XEventDispatch.h"

namespace {

using testsupport::SelectionPeer;

// Each outcome of a fetch as a line: "text <text>" or "none" with the flags that are set.
class Recorder : public tx::TXClipboardWindow::Callback {
public:
  bool preferPrimary() override { return primary; }
  void clipboardText(int len, const char* text, bool initial) override {
    outcomes.push_back("text " + std::string(text ? text : "", size_t(len)) +
                       (initial ? " initial" : ""));
  }
  void noClipboardText(bool unchanged, bool timedOut, bool initial) override {
    outcomes.push_back(std::string("none") + (unchanged ? " unchanged" : "") +
                       (timedOut ? " timedOut" : "") + (initial ? " initial" : ""));
  }
  bool primary = false;
  std::vector<std::string> outcomes;
};

class ClipboardMgr : public testing::Test {
protected:
  ClipboardMgr() : display(testsupport::toolkitDisplay()), peer(display.displayName()) {}

  // Runs the toolkit, its timers and the peer until n outcomes have come (or limitMs passed),
  // and returns them, clearing the list.
  std::vector<std::string> outcomes(size_t n = 1, int limitMs = 10000) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (recorder.outcomes.size() < n && std::chrono::steady_clock::now() < limit) {
      peer.serve();
      XSync(tx::dpy, False);
      tx::processXEvents();
      manager.processEvents(5);
    }
    return std::move(recorder.outcomes);
  }

  testsupport::Xvfb& display;
  // Nested: a test of the process loop earlier in the program leaves that loop's manager as the
  // thread's top-level one.
  io::FdSelectManager manager{true};
  SelectionPeer peer;
  Recorder recorder;
  Atom clipboard = tx::atom_CLIPBOARD();
};

using Outcomes = std::vector<std::string>;

TEST_F(ClipboardMgr, TheTextAtStartIsInitialThenOwnerChangesArriveAndOwnTextIsNotAChange) {
  peer.own(clipboard, "before");
  tx::TXClipboardMgr mgr(&recorder, 0);
  EXPECT_EQ(outcomes(), Outcomes{"text before initial"});
  mgr.setMonitoring(true);
  XSync(tx::dpy, False);  // as the loop flushes before it waits

  peer.own(clipboard, "after");
  EXPECT_EQ(outcomes(), Outcomes{"text after"});
  peer.own(clipboard, "after");
  EXPECT_EQ(outcomes(), Outcomes{"none unchanged"});

  // As the agent takes the selections for a viewer's text.
  Time time = tx::getServerTime();
  mgr.window.lastSelectionTime = time;
  mgr.window.acquireSelections(6, "viewer", time);
  EXPECT_EQ(outcomes(), Outcomes{"none unchanged"});
  mgr.window.check(0, 0);
  EXPECT_EQ(outcomes(), Outcomes{"none unchanged"});

  // While PRIMARY is not followed, its changes start nothing; once followed, they do.
  peer.own(XA_PRIMARY, "primary");
  EXPECT_EQ(outcomes(1, 300), Outcomes{});
  recorder.primary = true;
  peer.own(XA_PRIMARY, "primary2");
  EXPECT_EQ(outcomes(), Outcomes{"text primary2"});
  // Monitoring off: no more events.
  mgr.setMonitoring(false);
  XSync(tx::dpy, False);
  peer.own(XA_PRIMARY, "primary3");
  EXPECT_EQ(outcomes(1, 300), Outcomes{});
}

TEST_F(ClipboardMgr, PollsCompareTimestampsWithTheNewestSeen) {
  peer.own(clipboard, "one");
  tx::TXClipboardMgr mgr(&recorder, 0);
  EXPECT_EQ(outcomes(), Outcomes{"text one initial"});
  mgr.window.check(0, 0);
  EXPECT_EQ(outcomes(), Outcomes{"none"});  // not newer
  peer.own(clipboard, "two");
  mgr.window.check(0, 0);
  EXPECT_EQ(outcomes(), Outcomes{"text two"});

  // PRIMARY followed and held by the window: CLIPBOARD's time decides, and it is old.
  recorder.primary = true;
  Time time = tx::getServerTime();
  mgr.window.ownSelection(XA_PRIMARY, time);
  mgr.window.check(0, 0);
  EXPECT_EQ(outcomes(), Outcomes{"none"});
}

TEST_F(ClipboardMgr, OwnersOfEveryKind) {
  tx::TXClipboardMgr mgr(&recorder, 0);
  EXPECT_EQ(outcomes(), Outcomes{"none initial"});  // nobody owns anything
  mgr.setMonitoring(true);
  XSync(tx::dpy, False);  // as the loop flushes before it waits
  struct Case {
    std::string bytes;
    SelectionPeer::Serve serve;
    std::string outcome;
  } cases[] = {
      // Offered only as STRING: Latin-1 becomes UTF-8.
      {"\xe4\x80", SelectionPeer::Serve::stringOnly, "text \xc3\xa4\xe2\x82\xac"},
      // Bad UTF-8 is repaired before it leaves.
      {"a\xc3(\xff", SelectionPeer::Serve::utf8AndString, "text a\xef\xbf\xbd(\xef\xbf\xbd"},
      // Too large to take: not reported as an empty text.
      {"0123456789", SelectionPeer::Serve::incr, "none"},
      {"", SelectionPeer::Serve::utf8AndString, "text "},
  };
  for (const Case& c : cases) {
    peer.own(clipboard, c.bytes, c.serve);
    EXPECT_EQ(outcomes(), Outcomes{c.outcome}) << c.outcome;
  }
}

TEST_F(ClipboardMgr, AnOwnerThatDoesNotAnswerTimesOutAndItsLateTextIsStillInitial) {
  peer.own(clipboard, "late");
  tx::TXClipboardMgr mgr(&recorder, 0);
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (recorder.outcomes.empty() && std::chrono::steady_clock::now() < limit) {
    XSync(tx::dpy, False);
    tx::processXEvents();
    manager.processEvents(50);
  }
  EXPECT_EQ(recorder.outcomes, Outcomes{"none timedOut initial"});
  recorder.outcomes.clear();
  EXPECT_EQ(outcomes(), Outcomes{"text late initial"});
}

TEST_F(ClipboardMgr, ANewerCutBufferIsUsedWhenAsked) {
  // The cut buffer lives on the shared server: an earlier test's selection text may be there.
  XDeleteProperty(peer.display, DefaultRootWindow(peer.display), XA_CUT_BUFFER0);
  XSync(peer.display, False);
  testsupport::ParamOverride useCutBuffer("UseCutBuffer", "1");
  tx::TXClipboardMgr mgr(&recorder, 0);
  EXPECT_EQ(outcomes(), Outcomes{"none initial"});
  XStoreBytes(peer.display, "caf\xe9", 4);
  XSync(peer.display, False);
  XSync(tx::dpy, False);
  tx::processXEvents();
  mgr.window.check(0, 0);
  EXPECT_EQ(outcomes(), Outcomes{"text caf\xc3\xa9"});
  // Not newer the second time.
  mgr.window.check(0, 0);
  EXPECT_EQ(outcomes(), Outcomes{"none"});
}

} // namespace
