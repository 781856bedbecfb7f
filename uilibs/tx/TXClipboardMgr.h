// Notices changes of the desktop's clipboard (XFixes selection events, or polling) and fetches
// the new text from its owner through a hidden window, which is also where the process takes
// the selections for text of its own, so that its own text is never reported as a change.
#pragma once

#include <X11/Xlib.h>

#include <map>
#include <string>

#include "base/plat/Timer.h"
#include "uilibs/tx/TXWindow.h"
#include "uilibs/tx/XEventDispatch.h"

namespace tx {

// Fetches clipboard text asynchronously, PRIMARY and CLIPBOARD each on its own, so that an owner
// that is slow or never answers holds up only its own selection: compares the selection's
// timestamp with the newest time seen, optionally takes cut buffer 0 instead, then asks the
// selection for its targets and its text as UTF8_STRING or STRING. Where an owner gives no usable
// timestamp, a new owner counts as newer instead. A fetch of a selection runs for at most 5 s, and
// only the answer to its request in flight is taken. A selection's time (or new owner) counts as
// seen only once its text is in hand or refused: a new text, or a timestamp, that did not come in
// time is asked for again, a few times at most; an owner without a usable time that never gave
// what it was asked for is then passed over by the polls, and asked once every silentRetryMs
// while it holds the selection and stays mute, so that a copy it makes once it answers again is
// not missed. A copy (a new time
// or owner) is compared with the last text reported as a change or taken for the selections; a
// look that shows no sign of a change fetches the followed selection's text and reports it only
// when it also differs from the last text seen of that selection, one found at the start included.
class TXClipboardWindow : public TXWindow, public plat::Timer::Callback {
public:
  // Told the outcome of each fetch of a selection; initial is true while the first fetch of that
  // selection has not completed.
  class Callback {
  public:
    // True to follow PRIMARY, false to follow CLIPBOARD.
    virtual bool preferPrimary() = 0;
    // New text, valid UTF-8. For a change the pointer is the window's selection data, valid
    // until the next fetch or acquisition changes it; a text found (initial) is valid during the
    // call only.
    virtual void clipboardText(int len, const char* utf8, bool initial) = 0;
    // A fetch ended without new text. unchanged: this window owns the selection or the text is
    // one already seen; timedOut: the owner did not answer in time; neither: the selection was
    // old, or the text could not be had.
    virtual void noClipboardText(bool /*unchanged*/, bool /*timedOut*/, bool /*initial*/) {}
    virtual ~Callback() = default;
  };

  // Starts the first fetch at once.
  explicit TXClipboardWindow(Callback* callback);
  ~TXClipboardWindow() override;

  // A possible change. Selection 0 (a poll): each followed selection whose fetch is idle is
  // fetched. A notified change: fetched at once, or when that selection's fetch runs, remembered
  // (the newest) to fetch when it ends.
  void check(Atom selection, Time time);
  // selection 0: each followed selection (PRIMARY while preferred, CLIPBOARD always); time 0:
  // the selection's own timestamp is asked first, else it is the owner's time from a change
  // notice.
  void fetch(Atom selection, Time time);
  // Drops the fetches, the changes in hand and any text waiting to be asked for again; what the
  // fetches found does not count as seen.
  void cancelFetch();
  // Drops the fetches and the changes in hand and fetches the text the selections hold now,
  // reported as initial like the first fetch's: a new starting point for what counts as a change.
  // Where the first fetch of a selection still runs, that fetch serves.
  void fetchInitial();

  // The newest selection or cut-buffer time seen; set by the owner of the window when it takes
  // the selections for text of its own.
  Time lastSelectionTime = 0;
  // How long an owner has to answer a fetch, and how long a change it did not answer in time
  // waits to be fetched again (tests shorten them).
  int fetchTimeoutMs = 5000;
  int retryDelayMs = 1000;
  // How long polls pass over an owner that stayed mute through its tries, from then and from
  // each time it is asked again.
  int silentRetryMs = 10000;

protected:
  // Takes only the answer to the request in flight of its selection; drops the property of any
  // other answer.
  bool acceptSelectionNotify(const XSelectionEvent& event) override;
  void selectionNotify(XSelectionEvent* event, WindowProperty* data) override;
  // A fetch timer (the owner did not answer), or the wait before a change is fetched again.
  bool timerExpired(plat::Timer* timer) override;
  // Whoever takes the selection next is a new owner, even the window that held it before.
  void selectionLost(Atom selection) override;
  // Its own text is newer than any other owner's: the fetches in flight and any change waiting
  // to be fetched again are dropped, so that a late answer never replaces the text it serves.
  void acquiringSelections() override { cancelFetch(); }

private:
  // A conversion asked of an owner; an answer names the same selection, target and time, and
  // the same property or None.
  struct Request {
    Atom selection = 0;  // 0: none in flight
    Atom target = 0;
    Atom property = 0;
    Time time = 0;
  };
  // A copy of a selection, as a fetch tells it from others: its time, or without one, its owner.
  struct Change {
    Atom selection = 0;  // 0: none
    Time time = 0;
    Window owner = None;  // only when time is 0
    bool operator==(const Change& other) const {
      return selection == other.selection && time == other.time && owner == other.owner;
    }
  };

  // The fetch of one selection. Its answers come in properties of its own, so that both
  // selections' owners can answer at once.
  struct Lane {
    Lane(plat::Timer::Callback* window, Atom selection, Atom timestampProperty,
         Atom targetsProperty, Atom textProperty);
    bool busy() const { return fetchTimer.manager != nullptr; }

    const Atom selection;
    const Atom timestampProperty, targetsProperty, textProperty;
    plat::Timer fetchTimer;
    // The server time when the fetch started, which its requests carry: an answer to an earlier
    // fetch then never matches a request of a later one.
    Time fetchTime = 0;
    Request inFlight;
    // The owner whose timestamp the fetch asked (None: none asked, or no owner).
    Window timestampOwner = None;
    // The change whose text the fetch gets (selection 0: none, the look showed no sign of one),
    // and whether a change notice told it, which comes only once.
    Change newer;
    bool newerNotified = false;
    // Seen once the fetch has the text or needs none: the time it found, and the owner asked
    // for the timestamp when it differs from the one recorded.
    Time foundTime = 0;
    bool ownerFound = false;
    Window foundOwner = None;
    // The last change (or owner without a usable time) that did not answer in time, how many
    // times in a row, and the wait before a notified one is fetched again.
    Change timedOut;
    int timeouts = 0;
    plat::Timer retryTimer;
    // An owner without a usable time passed over after its tries, and when a poll asks it again
    // (monotonic ticks).
    Window silentOwner = None;
    int64_t silentAskDue = 0;
    bool initial = true;
    // A change notified during the fetch, and its owner's time.
    bool changed = false;
    Time changedTime = 0;
    // The last text seen of the selection: found, reported, or held back as already seen.
    std::string seenText;
    bool hasSeenText = false;
  };

  Lane& laneOf(Atom selection);
  // Whether the selection is followed now: PRIMARY only while preferred.
  bool followed(const Lane& lane);
  void fetchLane(Lane& lane, Time time);
  void cancelLane(Lane& lane);
  // Ends the fetch, and the selection's first fetch with it, taking what it found as seen, then
  // fetches a change that came meanwhile.
  void laneEnded(Lane& lane);
  // Each replaces the lane's request in flight; the last two carry the fetch's time.
  void requestTimestamp(Lane& lane, Window owner);
  void requestTargets(Lane& lane);
  void requestText(Lane& lane, Atom target);
  void convert(Lane& lane, Atom target, Atom property, Time time);
  // Each returns whether the fetch is done.
  bool timestampStep(Lane& lane, XSelectionEvent* event, WindowProperty* data);
  void targetsStep(Lane& lane, XSelectionEvent* event, WindowProperty* data);
  bool textStep(Lane& lane, XSelectionEvent* event, WindowProperty* data);
  // Reports text that differs from the stored text (and, without a change, from the last text
  // seen of the selection), unless its copy is older than a text had since; a change becomes the
  // stored text.
  bool setText(Lane& lane, int len, const char* text, bool change);
  // Notes the owner asked for the selection's timestamp, to be recorded with what the fetch
  // found; true when it differs from the one recorded before.
  bool ownerChanged(Lane& lane);
  // Records the selection's owner (None: no owner, or one not seen yet) and watches another
  // client's owner window for its end: a window made later with the same id is a new owner.
  void recordOwner(Atom selection, Window owner);
  // Records the times and owners the fetch found as seen, or forgets them.
  void takeFoundAsSeen(Lane& lane);
  static void dropFound(Lane& lane);
  // The newest time seen, or found by the lane's fetch.
  Time seenTime(const Lane& lane) const;

  Callback* callback;
  Lane primary;
  Lane clipboard;
  // Forgets the recorded owners whose windows are destroyed.
  class OwnerWatch : public TXEventHandler {
  public:
    explicit OwnerWatch(TXClipboardWindow& window_) : window(window_) {}
    bool handleEvent(XEvent* event) override;

  private:
    TXClipboardWindow& window;
  };

  // The owner of each selection when its timestamp was last answered.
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
  // Each selection's latest XFixes change notice is kept while the queue is full (with on).
  void weighChangeNotices(bool on);

  plat::Timer pollTimer{this};
  int xfixesEventBase = 0;
  int pollInterval;
  bool xfixesPresent = false;
  bool monitoring = false;
};

} // namespace tx
