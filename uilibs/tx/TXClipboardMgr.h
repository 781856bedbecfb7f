// Notices changes of the desktop's clipboard (XFixes selection events, or polling) and fetches
// the new text from its owner through a hidden window, which is also where the process takes
// the selections for text of its own, so that its own text is never reported as a change.
#pragma once

#include <X11/Xlib.h>

#include <map>

#include "base/plat/Timer.h"
#include "uilibs/tx/TXWindow.h"
#include "uilibs/tx/XEventDispatch.h"

namespace tx {

// Fetches clipboard text asynchronously: compares the selections' timestamps with the newest
// time seen, optionally takes cut buffer 0 instead, then asks the chosen selection for its
// targets and its text as UTF8_STRING or STRING. Where an owner gives no usable timestamp, a new
// owner counts as newer instead. One fetch runs at a time, for at most 5 s, and only the answer
// to its request in flight is taken. A selection's time (or new owner) counts as seen only once
// its text is in hand or refused: a new text that did not come in time is asked for again, a few
// times at most. What it compares texts with is the last text it reported as a change or took the
// selections with, never a text found at the start.
class TXClipboardWindow : public TXWindow, public plat::Timer::Callback {
public:
  // Told the outcome of each fetch; initial is true while the window's first fetch has not
  // completed.
  class Callback {
  public:
    // True to follow PRIMARY, false to follow CLIPBOARD.
    virtual bool preferPrimary() = 0;
    // New text, valid UTF-8. For a change the pointer is the window's selection data, valid
    // until the next fetch or acquisition changes it; a text found (initial) is valid during the
    // call only.
    virtual void clipboardText(int len, const char* utf8, bool initial) = 0;
    // A fetch ended without new text. unchanged: this window owns the selection or the text is
    // the stored one; timedOut: the owner did not answer in time; neither: the selections were
    // old, or the text could not be had.
    virtual void noClipboardText(bool /*unchanged*/, bool /*timedOut*/, bool /*initial*/) {}
    virtual ~Callback() = default;
  };

  // Starts the first fetch at once.
  explicit TXClipboardWindow(Callback* callback);
  ~TXClipboardWindow() override;

  // A possible change: starts a fetch, or when one is running, remembers a change of a followed
  // selection (the newest one) to fetch when it ends.
  void check(Atom selection, Time time);
  // selection 0: the preferred one; time 0: the selection's own timestamp is asked first, else
  // it is the owner's time from a change notice.
  void fetch(Atom selection, Time time);
  // Drops the fetch, the change in hand and any text waiting to be asked for again; what the
  // fetch found does not count as seen.
  void cancelFetch();
  // Drops the fetch and the change in hand and fetches the text the selections hold now, reported
  // as initial like the first fetch's: a new starting point for what counts as a change. While
  // the first fetch runs, that fetch serves.
  void fetchInitial();
  // Each replaces the request in flight; the last two carry the fetch's time. The first also
  // notes the selection's owner, whom the request reaches.
  void requestTimestamp(Atom selection, Time time);
  void requestTargets(Atom selection);
  void requestText(Atom selection, Atom target);
  bool notifyNoText(bool unchanged, bool timedOut);

  // The newest selection or cut-buffer time seen; set by the owner of the window when it takes
  // the selections for text of its own.
  Time lastSelectionTime = 0;
  // How long an owner has to answer a fetch, and how long a change it did not answer in time
  // waits to be fetched again (tests shorten them).
  int fetchTimeoutMs = 5000;
  int retryDelayMs = 1000;

protected:
  // Takes only the answer to the request in flight; drops the property of any other answer.
  bool acceptSelectionNotify(const XSelectionEvent& event) override;
  void selectionNotify(XSelectionEvent* event, WindowProperty* data) override;
  // The fetch timer (the owner did not answer), or the wait before a change is fetched again.
  bool timerExpired(plat::Timer* timer) override;
  // Whoever takes the selection next is a new owner, even the window that held it before.
  void selectionLost(Atom selection) override;
  // Its own text is newer than any other owner's: the fetch in flight and any change waiting to
  // be fetched again are dropped, so that a late answer never replaces the text it serves.
  void acquiringSelections() override { cancelFetch(); }

private:
  // Each returns whether the fetch is done.
  bool timestampStep(XSelectionEvent* event, WindowProperty* data);
  // Notes the owner asked for the selection's timestamp, to be recorded with what the fetch
  // found; true when it differs from the one recorded before.
  bool ownerChanged(Atom selection);
  // Records the selection's owner (None: no owner, or one not seen yet) and watches another
  // client's owner window for its end: a window made later with the same id is a new owner.
  void recordOwner(Atom selection, Window owner);
  void targetsStep(XSelectionEvent* event, WindowProperty* data);
  bool textStep(XSelectionEvent* event, WindowProperty* data);
  // Reports text that differs from the stored text; a change becomes the stored text.
  bool setText(int len, const char* text);
  // Ends the fetch, and the first fetch with it, taking what it found as seen, then fetches a
  // change that came meanwhile.
  void fetchEnded();
  // Records the times and owners the fetch found as seen, or forgets them.
  void takeFoundAsSeen();
  void dropFound();
  Time seenTime() const { return lastSelectionTime > foundTime ? lastSelectionTime : foundTime; }
  void convert(Atom selection, Atom target, Atom property, Time time);

  // A conversion asked of an owner; an answer names the same selection, target and time, and
  // the same property or None.
  struct Request {
    Atom selection = 0;  // 0: none in flight
    Atom target = 0;
    Atom property = 0;
    Time time = 0;
  };

  Callback* callback;
  plat::Timer fetchTimer{this};
  // The server time when the fetch started, which its requests carry: an answer to an earlier
  // fetch then never matches a request of a later one.
  Time fetchTime = 0;
  Request inFlight;
  // A copy of a selection, as a fetch tells it from others: its time, or without one, its owner.
  struct Change {
    Atom selection = 0;  // 0: none
    Time time = 0;
    Window owner = None;  // only when time is 0
    bool operator==(const Change& other) const {
      return selection == other.selection && time == other.time && owner == other.owner;
    }
  };
  // The change whose text the fetch gets (selection 0: none), and whether a change notice told
  // it, which comes only once.
  Change newer;
  bool newerNotified = false;
  // Seen once the fetch has the text or needs none: the newest time it found, and the owners
  // asked for timestamps.
  Time foundTime = 0;
  std::map<Atom, Window> foundOwners;
  // The last change whose fetch timed out, how many times in a row, and the wait before a
  // notified one is fetched again.
  Change timedOut;
  int timeouts = 0;
  plat::Timer retryTimer{this};
  bool initial = true;
  bool sawTimestamp = false;  // some selection answered the current fetch with a usable time
  // A change that came during the fetch (0 when none), and its owner's time.
  Atom changedSelection = 0;
  Time changedTime = 0;
  // Forgets the recorded owners whose windows are destroyed.
  class OwnerWatch : public TXEventHandler {
  public:
    explicit OwnerWatch(TXClipboardWindow& window_) : window(window_) {}
    bool handleEvent(XEvent* event) override;

  private:
    TXClipboardWindow& window;
  };

  // The owner of the selection whose timestamp is asked, and of each selection when its
  // timestamp was last answered.
  Window timestampOwner = None;
  std::map<Atom, Window> owners;
  OwnerWatch ownerWatch{*this};
};

class TXClipboardMgr : public plat::Timer::Callback, public TXEventHandler {
public:
  // pollMs 0: no polling, unless XFixes is missing, when it becomes 2000.
  TXClipboardMgr(TXClipboardWindow::Callback* callback, int pollMs);
  ~TXClipboardMgr() override;

  // Watches PRIMARY and CLIPBOARD (XFixes events and the poll timer) while on.
  void setMonitoring(bool on);
  bool isMonitoring() const { return monitoring; }
  // XFixes selection-owner changes start a fetch; never consumes the event.
  bool handleEvent(XEvent* event) override;
  // The poll timer.
  bool timerExpired(plat::Timer* timer) override;

  TXClipboardWindow window;

private:
  plat::Timer pollTimer{this};
  int xfixesEventBase = 0;
  int pollInterval;
  bool xfixesPresent = false;
  bool monitoring = false;
};

} // namespace tx
