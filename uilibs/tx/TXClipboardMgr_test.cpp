// gtest comes before the X headers, whose None and Bool macros it cannot take.
#include <gtest/gtest.h>

#include "uilibs/tx/TXClipboardMgr.h"

#include <X11/Xatom.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/io/FdSelectManager.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/ParamOverride.h"
#include "testsupport/SelectionPeer.h"
#include "testsupport/TempDir.h"
#include "testsupport/ToolkitDisplay.h"
#include "uilibs/tx/TXUtil.h"
#include "uilibs/tx/XEventDispatch.h"

namespace {

using testsupport::SelectionPeer;

constexpr int longWait = 30000;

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

// The toolkit, its timers and a peer serving its selections, run by the test.
class ClipboardRun {
public:
  explicit ClipboardRun(const std::string& displayName) : peer(displayName) {}

  // One pass; also, when given, answers its requests too.
  void step(SelectionPeer* also = nullptr) {
    if (also)
      also->serve();
    peer.serve();
    XSync(tx::dpy, False);
    tx::processXEvents();
    manager.processEvents(5);
  }

  // Runs until n outcomes have come (or limitMs passed), and returns them, clearing the list.
  std::vector<std::string> outcomes(size_t n = 1, int limitMs = longWait,
                                    SelectionPeer* also = nullptr) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (recorder.outcomes.size() < n && std::chrono::steady_clock::now() < limit)
      step(also);
    return std::move(recorder.outcomes);
  }

  // Runs until this outcome has come, dropping the others; false when it did not come.
  bool awaitOutcome(const std::string& outcome, int limitMs = longWait) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < limit) {
      step();
      for (const std::string& seen : std::move(recorder.outcomes))
        if (seen == outcome)
          return true;
      recorder.outcomes.clear();
    }
    return false;
  }

  // Nested: earlier tests of the program may have left the thread a timer manager.
  io::FdSelectManager manager{true};
  SelectionPeer peer;
  Recorder recorder;
};

class ClipboardMgr : public testing::Test, public ClipboardRun {
protected:
  ClipboardMgr()
      : ClipboardRun(testsupport::toolkitDisplay().displayName()),
        display(testsupport::toolkitDisplay()) {}

  // Runs until another owner has a request of this process waiting, which it leaves unanswered.
  bool awaitRequest(SelectionPeer& owner) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(longWait);
    while (std::chrono::steady_clock::now() < limit) {
      step();
      XSync(owner.display, False);
      XEvent event;
      if (XCheckTypedEvent(owner.display, SelectionRequest, &event)) {
        XPutBackEvent(owner.display, &event);
        return true;
      }
    }
    return false;
  }

  // Runs, the owner answering every request but one for text, until such a request waits, which
  // it leaves unanswered.
  bool awaitTextRequest(SelectionPeer& owner) {
    while (awaitRequest(owner)) {
      XEvent event;
      XPeekEvent(owner.display, &event);
      Atom target = event.xselectionrequest.target;
      if (target == tx::atom_UTF8_STRING() || target == XA_STRING)
        return true;
      owner.serveOne();
    }
    return false;
  }

  // Runs (the owner answering too, when given) until the clipboard window lacks the property.
  bool awaitPropertyGone(Window window, Atom property, SelectionPeer* also = nullptr) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(longWait);
    while (std::chrono::steady_clock::now() < limit) {
      step(also);
      if (!peer.hasProperty(window, property))
        return true;
    }
    return false;
  }

  testsupport::Xvfb& display;
  Atom clipboard = tx::atom_CLIPBOARD();
};

using Outcomes = std::vector<std::string>;

TEST_F(ClipboardMgr, TheTextAtStartIsInitialThenOwnerChangesArriveAndOwnTextIsNotAChange) {
  peer.own(clipboard, "before");
  tx::TXClipboardMgr mgr(&recorder, 0);
  EXPECT_EQ(outcomes(), Outcomes{"text before initial"});
  mgr.setMonitoring(true);
  XSync(tx::dpy, False);  // as the loop flushes before it waits

  // The text found is not what later texts are compared with: copied again, it is a change.
  peer.own(clipboard, "before");
  EXPECT_EQ(outcomes(), Outcomes{"text before"});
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
  EXPECT_EQ(outcomes(2), (Outcomes{"none unchanged", "none"}));
}

// While this window holds the followed PRIMARY, a poll decides by CLIPBOARD's TIMESTAMP. Where it
// tells nothing (answered with the text, with 0, or refused, as some programs do), a new owner is
// a change, and so is the same window taking the selection again after it lost it, to this window
// or to nobody, and a new client's window after the owner ended; the same owner keeping it is
// not. Where the timestamp is proper, it alone decides.
TEST_F(ClipboardMgr, WithoutAUsableTimestampANewOwnerIsAChange) {
  recorder.primary = true;
  tx::TXClipboardMgr mgr(&recorder, 0);
  outcomes();
  auto poll = [&](SelectionPeer& owner) {
    XSync(owner.display, False);
    XSync(tx::dpy, False);
    tx::processXEvents();  // the selections this window lost
    mgr.window.check(0, 0);
    Outcomes got = outcomes(2, longWait, &owner);
    // First PRIMARY's, which this window holds.
    EXPECT_EQ(got.empty() ? "" : got.front(), "none unchanged");
    if (!got.empty())
      got.erase(got.begin());
    return got;
  };
  struct Case {
    const char* what;
    SelectionPeer::Stamp stamp;
  } cases[] = {
      {"text", SelectionPeer::Stamp::text},
      {"zero", SelectionPeer::Stamp::zero},
      {"refused", SelectionPeer::Stamp::refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = c.what;
    // As the agent takes the selections for a viewer's text.
    Time time = tx::getServerTime();
    mgr.window.lastSelectionTime = time;
    mgr.window.acquireSelections(6, "viewer", time);
    SelectionPeer owner(display.displayName());
    owner.stamp = c.stamp;

    owner.own(clipboard, text + " 1");
    EXPECT_EQ(poll(owner), Outcomes{"text " + text + " 1"});
    EXPECT_EQ(poll(owner), Outcomes{"none"});

    mgr.window.ownSelection(clipboard, tx::getServerTime());
    owner.own(clipboard, text + " 2");
    EXPECT_EQ(poll(owner), Outcomes{"text " + text + " 2"});

    XSetSelectionOwner(owner.display, clipboard, None, owner.now());
    EXPECT_EQ(poll(owner), Outcomes{"none"});
    owner.own(clipboard, text + " 3");
    EXPECT_EQ(poll(owner), Outcomes{"text " + text + " 3"});
  }

  // An owner ends, its selection going to nobody, and the window of a new client takes it: the
  // server may give that window the same id.
  auto ended = std::make_unique<SelectionPeer>(display.displayName());
  ended->stamp = SelectionPeer::Stamp::zero;
  ended->own(clipboard, "ended");
  EXPECT_EQ(poll(*ended), Outcomes{"text ended"});
  ended.reset();
  SelectionPeer next(display.displayName());
  next.stamp = SelectionPeer::Stamp::zero;
  next.own(clipboard, "next");
  EXPECT_EQ(poll(next), Outcomes{"text next"});

  // A new owner whose proper time is not newer than the newest seen.
  SelectionPeer stale(display.displayName());
  stale.own(clipboard, "stale");
  stale.ownTime = 1;
  EXPECT_EQ(poll(stale), Outcomes{"none"});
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
      // Every byte of a text with a NUL, in both forms.
      {std::string("ab\0cd", 5), SelectionPeer::Serve::utf8AndString,
       std::string("text ab\0cd", 10)},
      {std::string("\xe9\0\xff", 3), SelectionPeer::Serve::stringOnly,
       std::string("text \xc3\xa9\0\xc3\xbf", 10)},
  };
  for (const Case& c : cases) {
    peer.own(clipboard, c.bytes, c.serve);
    EXPECT_EQ(outcomes(), Outcomes{c.outcome}) << c.outcome;
  }
}

// A time-out ends the first fetch: every text after it is a change, and a late answer to it is
// not taken.
TEST_F(ClipboardMgr, AFirstFetchThatTimesOutEndsTheStart) {
  struct Case {
    const char* what;
    bool answersLate;  // else the silent owner goes away
  } cases[] = {{"late answer", true}, {"owner gone", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto silent = std::make_unique<SelectionPeer>(display.displayName());
    silent->own(clipboard, "late");
    tx::TXClipboardMgr mgr(&recorder, 0);
    mgr.setMonitoring(true);
    EXPECT_EQ(outcomes(), Outcomes{"none timedOut initial"});
    if (c.answersLate) {
      silent->serve();
      EXPECT_TRUE(awaitPropertyGone(mgr.window.win(), tx::atom_TIMESTAMP()));
      EXPECT_EQ(recorder.outcomes, Outcomes{});
    }
    silent.reset();
    for (const char* text : {"one", "two", "three"}) {
      peer.own(clipboard, text);
      EXPECT_EQ(outcomes(), Outcomes{std::string("text ") + text});
    }
  }
}

// A change of owner while a fetch of its selection runs is fetched when the fetch ends, however it
// ends; a change of the other selection does not wait for it.
TEST_F(ClipboardMgr, AChangeDuringAFetchIsFetchedWhenItEnds) {
  tx::TXClipboardMgr mgr(&recorder, 0);
  outcomes();
  mgr.window.fetchTimeoutMs = 1000;
  mgr.setMonitoring(true);
  XSync(tx::dpy, False);  // as the loop flushes before it waits

  // An owner that never answers, then a copy by one that does.
  recorder.primary = true;
  struct Case {
    Atom silentSelection;
    Outcomes outcomes;
  } cases[] = {
      {XA_PRIMARY, {"text good", "none timedOut"}},
      {clipboard, {"none timedOut", "text good"}},
  };
  // Kept to the end: an owner gone is a change too.
  std::vector<std::unique_ptr<SelectionPeer>> silentOwners;
  for (const Case& c : cases) {
    SCOPED_TRACE(tx::atomName(c.silentSelection));
    silentOwners.push_back(std::make_unique<SelectionPeer>(display.displayName()));
    SelectionPeer& silent = *silentOwners.back();
    silent.own(c.silentSelection, "never");
    ASSERT_TRUE(awaitRequest(silent));
    peer.own(clipboard, "good");
    EXPECT_EQ(outcomes(2), c.outcomes);
    peer.own(clipboard, "other");  // the next case's copy is a change
    EXPECT_EQ(outcomes(), Outcomes{"text other"});
  }

  // The first of two owners in quick succession answers after the second took over.
  SelectionPeer first(display.displayName());
  first.own(clipboard, "first");
  ASSERT_TRUE(awaitRequest(first));  // TARGETS
  first.serve();
  ASSERT_TRUE(awaitRequest(first));  // the text
  peer.own(clipboard, "second");
  XSync(tx::dpy, False);
  tx::processXEvents();  // the change event, during the fetch
  first.serve();
  EXPECT_EQ(outcomes(2), (Outcomes{"text first", "text second"}));
  EXPECT_EQ(outcomes(1, 500), Outcomes{});
}

// An owner that answers its first text request only after the fetch timed out: the change is
// fetched again (a notified one after a short wait, a polled one by the next poll) and its text
// arrives, the late answer not taken. An owner that never gives its text is asked three times in
// all; then its copy counts as seen.
TEST_F(ClipboardMgr, ATextNotGivenInTimeIsFetchedAgainAFewTimesAtMost) {
  struct Case {
    const char* what;
    bool notified;
  } cases[] = {{"change notices", true}, {"polls", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tx::TXClipboardMgr mgr(&recorder, 0);
    outcomes();
    mgr.window.fetchTimeoutMs = 1000;
    mgr.window.retryDelayMs = 200;
    mgr.setMonitoring(c.notified);
    XSync(tx::dpy, False);  // as the loop flushes before it waits
    auto poll = [&] {
      if (!c.notified)
        mgr.window.check(0, 0);
    };

    SelectionPeer slow(display.displayName());
    slow.own(clipboard, "slow");
    poll();
    ASSERT_TRUE(awaitTextRequest(slow));
    EXPECT_EQ(outcomes(), Outcomes{"none timedOut"});
    slow.text = "late";  // what the late answer carries
    slow.serve();
    slow.text = "slow";
    poll();
    EXPECT_EQ(outcomes(1, longWait, &slow), Outcomes{"text slow"});

    SelectionPeer mute(display.displayName());
    mute.own(clipboard, "mute");
    for (int attempt = 1; attempt <= 3; ++attempt) {
      SCOPED_TRACE(attempt);
      poll();
      ASSERT_TRUE(awaitTextRequest(mute));
      EXPECT_EQ(outcomes(), Outcomes{"none timedOut"});
      XEvent dropped;
      XCheckTypedEvent(mute.display, SelectionRequest, &dropped);
    }
    poll();
    EXPECT_EQ(outcomes(1, 1000, &mute), c.notified ? Outcomes{} : Outcomes{"none"});
    XSync(mute.display, False);
    EXPECT_EQ(XPending(mute.display), 0);
  }
}

// Where an owner gives no usable timestamp, a poll that shows no sign of a change (the same
// owner) fetches the text, and reports it only when it differs from the last text seen of the
// selection: the text found at the start, or when watching starts again, is not a change. A new
// text of the same owner is, and so is the found text copied again by a new owner.
TEST_F(ClipboardMgr, APollWithoutSignOfAChangeReportsOnlyATextOtherThanTheLastSeen) {
  auto owner = [&](const std::string& text) {
    auto made = std::make_unique<SelectionPeer>(display.displayName());
    made->stamp = SelectionPeer::Stamp::zero;
    made->own(clipboard, text);
    return made;
  };
  auto atStart = owner("at start");
  tx::TXClipboardMgr mgr(&recorder, 0);
  auto poll = [&](SelectionPeer& by) {
    XSync(by.display, False);
    mgr.window.check(0, 0);
    return outcomes(1, longWait, &by);
  };
  EXPECT_EQ(outcomes(1, longWait, atStart.get()), Outcomes{"text at start initial"});
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(poll(*atStart), Outcomes{"none unchanged"});

  // Copied by a new owner while not watched, then found when watching starts again.
  auto whileOff = owner("while off");
  mgr.window.fetchInitial();
  EXPECT_EQ(outcomes(1, longWait, whileOff.get()), Outcomes{"text while off initial"});
  EXPECT_EQ(poll(*whileOff), Outcomes{"none unchanged"});

  auto again = owner("while off");
  EXPECT_EQ(poll(*again), Outcomes{"text while off"});
  again->own(clipboard, "new");  // the same window
  EXPECT_EQ(poll(*again), Outcomes{"text new"});
  EXPECT_EQ(poll(*again), Outcomes{"none unchanged"});
}

// A followed PRIMARY whose owner never answers (a stopped program) holds up no CLIPBOARD copy:
// polls ask both at once, each on its own time. The silent owner is asked three times, then passed
// over, and asked once again each silentRetryMs while it stays mute; once it answers again, a
// copy it made with the same window is taken.
TEST_F(ClipboardMgr, AnOwnerThatNeverAnswersHoldsUpOnlyItsOwnSelection) {
  recorder.primary = true;
  tx::TXClipboardMgr mgr(&recorder, 0);
  mgr.window.fetchTimeoutMs = 1000;
  mgr.window.silentRetryMs = 4000;
  outcomes(2, 2000);
  SelectionPeer silent(display.displayName());
  silent.own(XA_PRIMARY, "never");
  peer.own(clipboard, "copied");
  int asked = 0;
  bool copied = false;
  // Polls as the manager's timer would, and counts the requests the silent owner gets.
  auto pollFor = [&](int ms, int untilAsked) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < limit && asked < untilAsked) {
      mgr.window.check(0, 0);
      for (int i = 0; i < 20; ++i)
        step();
      XSync(silent.display, False);
      XEvent request;
      while (XCheckTypedEvent(silent.display, SelectionRequest, &request))
        ++asked;
      for (const std::string& outcome : std::move(recorder.outcomes))
        copied = copied || outcome == "text copied";
      recorder.outcomes.clear();
    }
  };
  pollFor(longWait, 3);
  EXPECT_TRUE(copied);
  EXPECT_EQ(asked, 3);
  // Passed over once its third request timed out: not asked for silentRetryMs from then.
  pollFor(mgr.window.fetchTimeoutMs + 2500, 4);
  EXPECT_EQ(asked, 3);
  pollFor(longWait, 4);
  ASSERT_EQ(asked, 4);
  auto fourth = std::chrono::steady_clock::now();
  pollFor(2500, 5);
  EXPECT_EQ(asked, 4);
  pollFor(longWait, 5);
  ASSERT_EQ(asked, 5);
  EXPECT_GE(std::chrono::steady_clock::now() - fourth, std::chrono::milliseconds(3500));

  // It answers again, after a copy with the same window.
  silent.own(XA_PRIMARY, "back");
  auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(longWait);
  bool back = false;
  while (!back && std::chrono::steady_clock::now() < limit) {
    mgr.window.check(0, 0);
    for (int i = 0; i < 20; ++i)
      step(&silent);
    for (const std::string& outcome : std::move(recorder.outcomes))
      back = back || outcome == "text back";
    recorder.outcomes.clear();
  }
  EXPECT_TRUE(back);
}

// An owner that answers late, when a newer text was taken meanwhile: the next owner's, after the
// fetch timed out, or the window's own, which drops the fetch. The late answer does not replace
// the newer text, neither in what is reported nor in what the selections serve, and its property
// does not stay.
TEST_F(ClipboardMgr, ALateAnswerDoesNotReplaceNewerText) {
  struct Case {
    const char* what;
    bool ownText;  // else another client's
    Outcomes before, after;  // reported before the late answer comes, and after
  } cases[] = {
      {"next owner", false, {"none timedOut", "text newer"}, {}},
      // The answer comes at once; only the notice of its own taking is told, which is no change.
      {"own text", true, {}, {"none unchanged"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tx::TXClipboardMgr mgr(&recorder, 0);
    outcomes();
    mgr.setMonitoring(true);
    XSync(tx::dpy, False);  // as the loop flushes before it waits
    SelectionPeer slow(display.displayName());
    slow.own(clipboard, "slow");
    ASSERT_TRUE(awaitTextRequest(slow));  // answered late
    if (c.ownText) {
      // As the agent takes the selections for a viewer's text.
      Time time = tx::getServerTime();
      mgr.window.lastSelectionTime = time;
      mgr.window.acquireSelections(5, "newer", time);
    } else {
      peer.own(XA_PRIMARY, "newer");
      peer.own(clipboard, "newer");
    }
    if (!c.before.empty()) {
      EXPECT_EQ(outcomes(c.before.size()), c.before);
    }
    slow.serve();
    XSync(slow.display, False);
    EXPECT_TRUE(awaitPropertyGone(mgr.window.win(), tx::atom_SELECTION_STRING()));
    EXPECT_EQ(outcomes(c.after.size() + 1, 300), c.after);

    SelectionPeer reader(display.displayName());
    for (Atom selection : {clipboard, Atom(XA_PRIMARY)}) {
      SelectionPeer::Reply reply;
      ASSERT_TRUE(reader.convert(selection, tx::atom_UTF8_STRING(),
                                 reader.atom("QIV_TEST_READ"), &reply, [&] { step(); }));
      EXPECT_EQ(reply.bytes, "newer") << tx::atomName(selection);
    }
  }
}

// Any client can write the window's properties and send it SelectionNotify events: only the
// answer to the request in flight, matching it in selection, target, property and time, is taken.
TEST_F(ClipboardMgr, OnlyTheAnswerToTheRequestInFlightIsTaken) {
  tx::TXClipboardMgr mgr(&recorder, 0);
  outcomes();
  mgr.setMonitoring(true);
  XSync(tx::dpy, False);  // as the loop flushes before it waits
  SelectionPeer forger(display.displayName());
  Window window = mgr.window.win();
  Atom utf8 = tx::atom_UTF8_STRING();
  Atom textProperty = tx::atom_SELECTION_STRING();
  // Writes a text into the property, then sends the window the answer.
  auto forge = [&](Atom selection, Atom target, Atom property, Time time) {
    XChangeProperty(forger.display, window, property, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>("forged"), 6);
    forger.sendSelectionNotify(window, selection, target, property, time);
  };

  // No fetch runs: the answer it would get is dropped, its property with it.
  forge(clipboard, utf8, textProperty, CurrentTime);
  EXPECT_TRUE(awaitPropertyGone(window, textProperty));
  EXPECT_EQ(recorder.outcomes, Outcomes{});

  // A fetch waits for its text: answers that differ from its request in one field are dropped
  // (another time: the answer to an earlier fetch), and the real answer after them is taken.
  SelectionPeer owner(display.displayName());
  owner.own(clipboard, "real");
  ASSERT_TRUE(awaitRequest(owner));  // TARGETS
  owner.serve();
  ASSERT_TRUE(awaitRequest(owner));
  XEvent request;
  XPeekEvent(owner.display, &request);
  const XSelectionRequestEvent& asked = request.xselectionrequest;
  ASSERT_EQ(asked.target, utf8);
  ASSERT_NE(asked.time, Time(CurrentTime));
  forge(XA_PRIMARY, utf8, textProperty, asked.time);
  forge(clipboard, XA_STRING, textProperty, asked.time);
  forge(clipboard, utf8, tx::atom_TARGETS(), asked.time);
  forge(clipboard, utf8, textProperty, asked.time - 1);
  forge(clipboard, utf8, textProperty, CurrentTime);
  EXPECT_EQ(outcomes(1, longWait, &owner), Outcomes{"text real"});
  EXPECT_TRUE(awaitPropertyGone(window, tx::atom_TARGETS()));
}

// Another client rewrites a property of the clipboard window as fast as it can, so that Xlib's
// queue is full whenever the window loses the selection it held, the change notice and the new
// owner's answers come: they are kept rather than dropped, and the copy is reported.
TEST_F(ClipboardMgr, ACopyIsFetchedWhileAFloodFillsTheQueue) {
  tx::TXClipboardMgr mgr(&recorder, 0);
  outcomes();
  mgr.setMonitoring(true);
  mgr.window.acquireSelections(4, "mine", tx::getServerTime());
  XSync(tx::dpy, False);
  Atom junk = peer.atom("QIV_TEST_FLOOD");
  // Fills the queue; the toolkit then reads all that came and drains it.
  auto flood = [&] {
    for (int i = 0; i < 2 * tx::maxQueuedEvents; ++i)
      XChangeProperty(peer.display, mgr.window.win(), junk, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>("x"), 1);
    XSync(peer.display, False);
    XSync(tx::dpy, False);
  };
  SelectionPeer owner(display.displayName());
  flood();
  owner.own(clipboard, "copied");
  bool copied = false;
  auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(longWait);
  while (!copied && std::chrono::steady_clock::now() < limit) {
    flood();
    EXPECT_TRUE(tx::eventQueueFull());
    while (tx::processXEvents()) {
    }
    manager.processEvents(0);
    owner.serve();
    for (const std::string& outcome : std::move(recorder.outcomes))
      copied = copied || outcome == "text copied";
    recorder.outcomes.clear();
  }
  EXPECT_TRUE(copied);
}

// Polling finds what no change event reports (a new cut buffer); "poll" 0 with XFixes present
// means no polling.
TEST_F(ClipboardMgr, PollingWithXFixesPresent) {
  testsupport::ParamOverride useCutBuffer("UseCutBuffer", "1");
  for (int pollMs : {0, 100}) {
    SCOPED_TRACE(pollMs);
    tx::TXClipboardMgr mgr(&recorder, pollMs);
    outcomes();  // whatever earlier tests left in the cut buffer
    mgr.setMonitoring(true);
    std::string text = "polled " + std::to_string(pollMs);
    XStoreBytes(peer.display, text.data(), int(text.size()));
    XSync(peer.display, False);
    EXPECT_EQ(awaitOutcome("text " + text, pollMs ? longWait : 1000), pollMs != 0);
  }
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

namespace {

// Without XFixes the manager polls every 2 s though "poll" is 0. The test runs again in a new
// process of this program that finds only an empty XFixes library (the toolkit opens one display
// per process, and binds the library once).
TEST(ClipboardMgrWithoutXFixes, PollsForChanges) {
  const char* serverName = getenv("QIV_TEST_NO_XFIXES_DISPLAY");
  if (!serverName) {
    std::string displayName = testsupport::toolkitDisplay().displayName();
    testsupport::TempDir libs;
    std::string emptyLib = std::string(QIV_TX_TESTLIBS) + "/absent/libXfixes.so.3";
    ASSERT_EQ(symlink(emptyLib.c_str(), (libs.path() + "/libXfixes.so.3").c_str()), 0);
    testsupport::ChildEnd end = testsupport::runInChild([&] {
      setenv("LD_LIBRARY_PATH", libs.path().c_str(), 1);
      setenv("QIV_TEST_NO_XFIXES_DISPLAY", displayName.c_str(), 1);
      execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=ClipboardMgrWithoutXFixes.*",
            static_cast<char*>(nullptr));
      return 127;
    });
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.code, 0);
    return;
  }
  setenv("DISPLAY", serverName, 1);
  tx::initDisplay(nullptr);
  ClipboardRun run(serverName);
  tx::TXClipboardMgr mgr(&run.recorder, 0);
  EXPECT_EQ(run.outcomes(), Outcomes{"none initial"});
  mgr.setMonitoring(true);
  run.peer.own(tx::atom_CLIPBOARD(), "polled");
  EXPECT_TRUE(run.awaitOutcome("text polled"));
}

} // namespace
