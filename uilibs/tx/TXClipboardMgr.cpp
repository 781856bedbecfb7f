#include "uilibs/tx/TXClipboardMgr.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>

#include <cstring>

#include "base/plat/ConfigParameter.h"
#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
#include "base/plat/time.h"
#include "uilibs/tx/ErrorCatcher.h"
#include "uilibs/tx/TXUtil.h"
#include "uilibs/tx/XDisplay.h"
#include "uilibs/tx/XText.h"

namespace tx {

namespace {

plat::LogSrc mgrLog("TXClipboardMgr");
plat::LogSrc vlog("TXClipboardWindow");

plat::BoolParameter useCutBuffer("UseCutBuffer", "Use the cut buffer as well as the X selections",
                                 false, true);

constexpr int pollWithoutXFixesMs = 2000;
// Fetches of one change that may end by their time-out before it is passed over.
constexpr int fetchTries = 3;

// PRIMARY or CLIPBOARD, the selections a fetch asks.
bool isFetched(Atom selection) {
  return selection == XA_PRIMARY || selection == atom_CLIPBOARD();
}

} // namespace

TXClipboardWindow::Lane::Lane(plat::Timer::Callback* window, Atom selection_,
                              Atom timestampProperty_, Atom targetsProperty_, Atom textProperty_)
    : selection(selection_), timestampProperty(timestampProperty_),
      targetsProperty(targetsProperty_), textProperty(textProperty_), fetchTimer(window),
      retryTimer(window) {}

// CLIPBOARD's answers come where a single fetch had them; PRIMARY's in properties of its own.
TXClipboardWindow::TXClipboardWindow(Callback* callback_)
    : TXWindow(1, 1, nullptr, 0, true, true), callback(callback_),
      primary(this, XA_PRIMARY, XInternAtom(dpy, "PRIMARY_TIMESTAMP", False),
              XInternAtom(dpy, "PRIMARY_TARGETS", False),
              XInternAtom(dpy, "PRIMARY_STRING", False)),
      clipboard(this, atom_CLIPBOARD(), atom_TIMESTAMP(), atom_TARGETS(), atom_SELECTION_STRING()) {
  addGlobalEventHandler(&ownerWatch, true);
  // The answers to the fetches must be heard, a flood or not: each selection has one request in
  // flight, whose answer is the latest.
  for (Lane* lane : {&primary, &clipboard})
    weighEvents({SelectionNotify, win_, lane->selection}, true);
  fetchInitial();
}

TXClipboardWindow::~TXClipboardWindow() {
  for (Lane* lane : {&primary, &clipboard})
    weighEvents({SelectionNotify, win_, lane->selection}, false);
  addGlobalEventHandler(&ownerWatch, false);
  while (!owners.empty())
    recordOwner(owners.begin()->first, None);
}

TXClipboardWindow::Lane& TXClipboardWindow::laneOf(Atom selection) {
  if (selection == XA_PRIMARY)
    return primary;
  if (selection == atom_CLIPBOARD())
    return clipboard;
  throw plat::Exception(plat::formatted, "Bad selection %ld", long(selection));
}

bool TXClipboardWindow::followed(const Lane& lane) {
  return &lane == &clipboard || callback->preferPrimary();
}

Time TXClipboardWindow::seenTime(const Lane& lane) const {
  return lane.foundTime > lastSelectionTime ? lane.foundTime : lastSelectionTime;
}

void TXClipboardWindow::check(Atom selection, Time time) {
  if (selection == 0) {
    // A busy selection's tick is dropped: ticks come again by themselves.
    for (Lane* lane : {&primary, &clipboard})
      if (!lane->busy() && followed(*lane))
        fetchLane(*lane, 0);
    return;
  }
  Lane& lane = laneOf(selection);
  // PRIMARY changes are ignored while CLIPBOARD is followed.
  if (!followed(lane))
    return;
  // A newer notice replaces the change that waits to be fetched again.
  lane.retryTimer.stop();
  if (!lane.busy()) {
    fetchLane(lane, time);
    return;
  }
  // Fetched when the fetch ends (it may be of another owner, or one that never answers).
  lane.changed = true;
  lane.changedTime = time;
}

void TXClipboardWindow::fetch(Atom selection, Time time) {
  if (selection == 0) {
    for (Lane* lane : {&primary, &clipboard})
      if (followed(*lane))
        fetchLane(*lane, time);
    return;
  }
  Lane& lane = laneOf(selection);
  if (followed(lane))
    fetchLane(lane, time);
}

void TXClipboardWindow::fetchLane(Lane& lane, Time time) {
  lane.fetchTimer.start(fetchTimeoutMs);
  lane.inFlight = Request();
  lane.fetchTime = getServerTime();
  lane.timestampOwner = None;
  lane.newer = Change();
  lane.newerNotified = false;
  dropFound(lane);

  if (ownsSelection(lane.selection)) {
    vlog.debug("%s selection owned by us", atomName(lane.selection));
    callback->noClipboardText(true, false, lane.initial);
    laneEnded(lane);
  } else if (time != 0) {
    lane.foundTime = time;
    lane.newer = {lane.selection, time, None};
    lane.newerNotified = true;
    requestTargets(lane);
  } else {
    readBacklog();
    Window owner = XGetSelectionOwner(dpy, lane.selection);
    if (owner != lane.silentOwner)
      lane.silentOwner = None;
    if (owner != None && owner == lane.silentOwner) {
      int64_t now = plat::getMonoTime();
      if (now < lane.silentAskDue) {
        vlog.debug("%s selection owner 0x%lx gave nothing in its tries; not asked",
                   atomName(lane.selection), owner);
        callback->noClipboardText(false, false, lane.initial);
        laneEnded(lane);
        return;
      }
      // A program that hung may answer again, and may have copied with the same window.
      vlog.debug("%s selection owner 0x%lx gave nothing in its tries; asked again",
                 atomName(lane.selection), owner);
      lane.silentAskDue = now + int64_t(silentRetryMs) * plat::ticksPerMs;
    }
    requestTimestamp(lane, owner);
  }
}

void TXClipboardWindow::cancelFetch() {
  for (Lane* lane : {&primary, &clipboard})
    cancelLane(*lane);
}

void TXClipboardWindow::cancelLane(Lane& lane) {
  lane.initial = false;
  lane.changed = false;
  lane.inFlight = Request();
  lane.fetchTimer.stop();
  lane.retryTimer.stop();
  dropFound(lane);
}

void TXClipboardWindow::laneEnded(Lane& lane) {
  takeFoundAsSeen(lane);
  lane.initial = false;
  lane.fetchTimer.stop();
  lane.inFlight = Request();
  if (lane.changed) {
    lane.changed = false;
    fetch(lane.selection, lane.changedTime);
  }
}

void TXClipboardWindow::takeFoundAsSeen(Lane& lane) {
  // Only its own: the other selection's fetch may not have its text yet.
  if (lane.foundTime > lastSelectionTime)
    lastSelectionTime = lane.foundTime;
  lane.foundTime = 0;
  if (lane.ownerFound)
    recordOwner(lane.selection, lane.foundOwner);
  lane.ownerFound = false;
}

void TXClipboardWindow::dropFound(Lane& lane) {
  lane.foundTime = 0;
  lane.ownerFound = false;
}

void TXClipboardWindow::fetchInitial() {
  for (Lane* lane : {&primary, &clipboard}) {
    // A first fetch still running already takes what it finds as found.
    if (lane->initial && lane->busy())
      continue;
    cancelLane(*lane);
    // A selection not followed now is not looked at; its first look later counts as a change.
    if (followed(*lane)) {
      lane->initial = true;
      fetchLane(*lane, 0);
    }
  }
}

void TXClipboardWindow::convert(Lane& lane, Atom target, Atom property, Time time) {
  lane.inFlight = {lane.selection, target, property, time};
  XConvertSelection(dpy, lane.selection, target, property, win_, time);
}

void TXClipboardWindow::requestTimestamp(Lane& lane, Window owner) {
  // Asked just before the request, so that it names the owner the request reaches (unless
  // another client takes the selection in between, which the next look finds as a change).
  lane.timestampOwner = owner;
  convert(lane, atom_TIMESTAMP(), lane.timestampProperty, lane.fetchTime);
}

void TXClipboardWindow::requestTargets(Lane& lane) {
  convert(lane, atom_TARGETS(), lane.targetsProperty, lane.fetchTime);
}

void TXClipboardWindow::requestText(Lane& lane, Atom target) {
  convert(lane, target, lane.textProperty, lane.fetchTime);
}

bool TXClipboardWindow::timerExpired(plat::Timer* timer) {
  Lane& lane = timer == &primary.fetchTimer || timer == &primary.retryTimer ? primary : clipboard;
  if (timer == &lane.retryTimer) {
    if (lane.busy())
      return true;  // busy: it waits once more
    fetch(lane.selection, lane.timedOut.time);
    return false;
  }
  callback->noClipboardText(false, true, lane.initial);
  // What did not come in time is asked for again, a few times at most: a notified change after
  // a short wait, since its notice does not come again, a polled one at the next poll, which
  // finds it still new. Without a change in hand, the owner asked is what was tried. A text found
  // at the start is never sent, so what that fetch found counts as seen without its text.
  Change tried = lane.newer;
  if (!tried.selection && lane.timestampOwner != None)
    tried = {lane.selection, 0, lane.timestampOwner};
  if (tried.selection && !(lane.initial && lane.newer.selection)) {
    lane.timeouts = tried == lane.timedOut ? lane.timeouts + 1 : 1;
    lane.timedOut = tried;
    if (lane.timeouts < fetchTries) {
      dropFound(lane);
      if (lane.newerNotified && !lane.changed)
        lane.retryTimer.start(retryDelayMs);
    } else if (tried.owner == None || tried.owner != lane.silentOwner) {
      vlog.info("%s selection gave no text in %d tries; its change is passed over",
                atomName(lane.selection), fetchTries);
      // An owner without a usable time would be asked at every look: the polls pass it over, and
      // ask it again only now and then.
      if (tried.owner != None) {
        lane.silentOwner = tried.owner;
        lane.silentAskDue = plat::getMonoTime() + int64_t(silentRetryMs) * plat::ticksPerMs;
        lane.ownerFound = true;
        lane.foundOwner = tried.owner;
      }
    }
  }
  // The first fetch is over: any text from now on is a change. A late answer is not taken: a
  // newer text may have been taken meanwhile.
  laneEnded(lane);
  return false;
}

void TXClipboardWindow::selectionLost(Atom selection) {
  recordOwner(selection, None);
}

bool TXClipboardWindow::acceptSelectionNotify(const XSelectionEvent& event) {
  // Any client can send this window a SelectionNotify, and an owner may answer a fetch that
  // timed out or was replaced: only the answer to the request in flight is taken.
  const Lane* lane = isFetched(event.selection) ? &laneOf(event.selection) : nullptr;
  if (lane) {
    const Request& asked = lane->inFlight;
    if (asked.selection && event.requestor == win_ && event.target == asked.target &&
        event.time == asked.time && (event.property == asked.property || event.property == None))
      return true;
  }
  vlog.debug("Ignoring an answer that no fetch awaits: selection %lu, target %lu, property %lu, "
             "time %lu",
             event.selection, event.target, event.property, event.time);
  // What it wrote into a property of a fetch would stay on the window; a property that a
  // request in flight awaits is its owner's to write.
  Atom property = event.property;
  bool fetchProperty = false, awaited = false;
  for (const Lane* each : {&primary, &clipboard}) {
    fetchProperty = fetchProperty || property == each->timestampProperty ||
                    property == each->targetsProperty || property == each->textProperty;
    awaited = awaited || (each->inFlight.selection && property == each->inFlight.property);
  }
  if (fetchProperty && !awaited)
    XDeleteProperty(dpy, win_, property);
  return false;
}

void TXClipboardWindow::selectionNotify(XSelectionEvent* event, WindowProperty* data) {
  // Taken answers are to a request of one of the lanes.
  Lane& lane = laneOf(event->selection);
  lane.inFlight = Request();
  // Its owner answers: it is asked like any other again.
  lane.silentOwner = None;
  bool done;
  if (event->target == atom_TIMESTAMP()) {
    done = timestampStep(lane, event, data);
  } else if (event->target == atom_TARGETS()) {
    targetsStep(lane, event, data);
    done = false;
  } else if (event->target == atom_UTF8_STRING() || event->target == XA_STRING) {
    done = textStep(lane, event, data);
  } else {
    return;
  }
  if (done) {
    // The owner gave what it was asked: its tries start again.
    lane.timedOut = Change();
    lane.timeouts = 0;
    laneEnded(lane);
  }
}

bool TXClipboardWindow::ownerChanged(Lane& lane) {
  auto known = owners.find(lane.selection);
  if (lane.timestampOwner == (known == owners.end() ? None : known->second))
    return false;
  lane.ownerFound = true;
  lane.foundOwner = lane.timestampOwner;
  return true;
}

void TXClipboardWindow::recordOwner(Atom selection, Window owner) {
  auto recorded = [this](Window w) {
    for (const auto& entry : owners)
      if (entry.second == w)
        return true;
    return false;
  };
  // The root and the process's own windows have their events selected elsewhere.
  auto watchable = [](Window w) { return w != None && w != rootWindow && !windowMap.count(w); };
  auto known = owners.find(selection);
  Window previous = known == owners.end() ? None : known->second;
  owners.erase(selection);
  if (watchable(previous) && !recorded(previous)) {
    weighEvents({DestroyNotify, previous, None}, false);
    ErrorCatcher catcher(100);  // it may be gone already
    XSelectInput(dpy, previous, NoEventMask);
  }
  if (owner == None)
    return;
  if (watchable(owner) && !recorded(owner)) {
    // Its end must be heard, a flood or not.
    weighEvents({DestroyNotify, owner, None}, true);
    ErrorCatcher catcher(100);
    XSelectInput(dpy, owner, StructureNotifyMask);
    syncX();
    // Gone before it was watched: its selection went to nobody.
    if (catcher.errorCode != 0) {
      weighEvents({DestroyNotify, owner, None}, false);
      return;
    }
  }
  owners[selection] = owner;
}

bool TXClipboardWindow::OwnerWatch::handleEvent(XEvent* event) {
  if (event->type != DestroyNotify)
    return false;
  Window gone = event->xdestroywindow.window;
  for (auto& entry : window.owners)
    if (entry.second == gone)
      entry.second = None;
  // A window made later with the same id is another client's.
  for (Lane* lane : {&window.primary, &window.clipboard})
    if (lane->silentOwner == gone)
      lane->silentOwner = None;
  return false;
}

bool TXClipboardWindow::timestampStep(Lane& lane, XSelectionEvent* event, WindowProperty* data) {
  Atom sel = lane.selection;
  bool newOwner = ownerChanged(lane);
  const char* fmt = "%s selection time is %lu, new %d";
  Time t = 0;  // 0: none usable
  if (event->property != lane.timestampProperty) {
    vlog.debug("No %s selection timestamp", atomName(sel));
  } else if (data->format == 32 && data->nitems == 1) {
    t = reinterpret_cast<unsigned long*>(data->data)[0] & 0xffffffffUL;
    if (t == 0)
      vlog.debug(fmt, atomName(sel), t, 0);
  } else {
    vlog.debug("%s selection timestamp is not one integer", atomName(sel));
  }
  bool old = t != 0 && seenTime(lane) != 0 && t <= seenTime(lane);
  if (old) {
    vlog.debug(fmt, atomName(sel), t, 0);
  } else if (t != 0) {
    vlog.debug(fmt, atomName(sel), t, 1);
    lane.foundTime = t;
    lane.newer = {sel, t, None};
  } else if (newOwner && lane.timestampOwner != None) {
    // Some programs answer with their text or with 0, or refuse: then only a new owner tells
    // that a copy was made.
    vlog.debug("%s selection has a new owner 0x%lx", atomName(sel), lane.timestampOwner);
    lane.newer = {sel, 0, lane.timestampOwner};
  }

  if (useCutBuffer.getValue()) {
    Time c = cutBufferTime;
    const char* fmt = "Cut buffer time is %lu, later %d";
    if (c == 0) {
      vlog.debug(fmt, c, 0);
    } else if (seenTime(lane) != 0 && c <= seenTime(lane)) {
      vlog.debug(fmt, c, 0);
    } else {
      vlog.debug(fmt, c, 1);
      lane.foundTime = c;
      int n = 0;
      readBacklog();
      char* bytes = XFetchBytes(dpy, &n);
      if (bytes) {
        vlog.debug("Using X cut buffer string");
        plat::MBuf<char> utf8 = latin1ToUtf8Bytes(n, bytes);
        XFree(bytes);
        return setText(lane, utf8.length, utf8.data, true);
      }
    }
  }
  if (lane.newer.selection) {
    requestTargets(lane);
    return false;
  }
  if (old) {
    vlog.debug("Selections were old; ignoring");
    callback->noClipboardText(false, false, lane.initial);
    return true;
  }
  // No sign of a change: the followed selection's text is fetched, and compared with the last
  // text seen of it too.
  if (sel == (callback->preferPrimary() ? XA_PRIMARY : atom_CLIPBOARD())) {
    requestTargets(lane);
    return false;
  }
  callback->noClipboardText(false, false, lane.initial);
  return true;
}

void TXClipboardWindow::targetsStep(Lane& lane, XSelectionEvent* event, WindowProperty* data) {
  bool utf8 = false;
  if (event->property == lane.targetsProperty && data->data && data->format == 32) {
    auto* atoms = reinterpret_cast<unsigned long*>(data->data);
    for (unsigned long i = 0; i < data->nitems && !utf8; ++i)
      utf8 = (atoms[i] & 0xffffffffUL) == atom_UTF8_STRING();
  }
  requestText(lane, utf8 ? atom_UTF8_STRING() : XA_STRING);
}

bool TXClipboardWindow::textStep(Lane& lane, XSelectionEvent* event, WindowProperty* data) {
  if (event->property != lane.textProperty || !data->data || data->format != 8) {
    callback->noClipboardText(false, false, lane.initial);
    return true;
  }
  vlog.debug("Got %s selection as %s", atomName(event->selection), atomName(event->target));
  // Reporting the empty stand-in of a text too large to take would wipe the clipboards it is
  // sent to.
  if (largeSelection) {
    vlog.info("Selection too large to take; not reported");
    callback->noClipboardText(false, false, lane.initial);
    return true;
  }
  const char* bytes = reinterpret_cast<const char*>(data->data);
  int n = int(data->nitems);
  // Other clients' text may be anything: only valid UTF-8 leaves the process.
  plat::MBuf<char> utf8 =
      event->target == XA_STRING ? latin1ToUtf8Bytes(n, bytes) : sanitiseUtf8Bytes(n, bytes);
  return setText(lane, utf8.length, utf8.data ? utf8.data : "", lane.newer.selection != 0);
}

bool TXClipboardWindow::setText(Lane& lane, int len, const char* text, bool change) {
  auto same = [len, text](int n, const char* stored) {
    return len == n && (n == 0 || memcmp(text, stored, size_t(n)) == 0);
  };
  bool seen = lane.hasSeenText && same(int(lane.seenText.size()), lane.seenText.data());
  lane.seenText.assign(text ? text : "", text ? size_t(len) : 0);
  lane.hasSeenText = true;
  if (change && lane.newer.time != 0 && lane.newer.time < lastSelectionTime) {
    // Older than a copy had meanwhile (the other selection's): the newest is the clipboard's.
    vlog.debug("%s selection text is older than the last one had; ignoring",
               atomName(lane.selection));
    callback->noClipboardText(false, false, lane.initial);
  } else if (same(selectionTextLength(), selectionText()) || (!change && seen)) {
    vlog.debug("Filtering out duplicate cut text");
    callback->noClipboardText(true, false, lane.initial);
  } else if (lane.initial) {
    // Found, not sent: the same text copied again later is a change.
    callback->clipboardText(len, text, lane.initial);
  } else if (!text) {
    setSelectionData(0, nullptr);
    callback->clipboardText(0, nullptr, lane.initial);
  } else {
    setSelectionData(len, text);
    callback->clipboardText(len, selectionText(), lane.initial);
  }
  return true;
}

TXClipboardMgr::TXClipboardMgr(TXClipboardWindow::Callback* callback, int pollMs)
    : window(callback), pollInterval(pollMs) {
  int errorBase;
  xfixesPresent = XFixesQueryExtension(dpy, &xfixesEventBase, &errorBase);
  if (xfixesPresent) {
    int major = 0, minor = 0;
    XFixesQueryVersion(dpy, &major, &minor);
    mgrLog.info("XFixes extension present - version %d.%d", major, minor);
  } else {
    mgrLog.info("XFixes extension not present");
    if (pollInterval == 0)
      pollInterval = pollWithoutXFixesMs;
  }
}

TXClipboardMgr::~TXClipboardMgr() {
  pollTimer.stop();
  if (monitoring && xfixesPresent)
    weighChangeNotices(false);
}

void TXClipboardMgr::weighChangeNotices(bool on) {
  auto selectionOf = [](const XEvent& event) {
    return reinterpret_cast<const XFixesSelectionNotifyEvent&>(event).selection;
  };
  for (Atom selection : {Atom(XA_PRIMARY), atom_CLIPBOARD()})
    weighEvents({xfixesEventBase + XFixesSelectionNotify, window.win(), selection, selectionOf},
                on);
}

void TXClipboardMgr::setMonitoring(bool on) {
  if (on == monitoring)
    return;
  monitoring = on;
  // What a fetch still running would find is not a change while nothing watches.
  if (!on)
    window.cancelFetch();
  if (xfixesPresent) {
    window.addEventHandler(this, on);
    weighChangeNotices(on);
    unsigned long mask = on ? XFixesSetSelectionOwnerNotifyMask : 0;
    XFixesSelectSelectionInput(dpy, window.win(), XA_PRIMARY, mask);
    XFixesSelectSelectionInput(dpy, window.win(), atom_CLIPBOARD(), mask);
  }
  pollTimer.stop();
  if (on && pollInterval > 0) {
    mgrLog.info("Polling for clipboard updates every %dms", pollInterval);
    pollTimer.start(pollInterval);
  }
}

bool TXClipboardMgr::handleEvent(XEvent* event) {
  if (event->type == xfixesEventBase + XFixesSelectionNotify) {
    auto* notify = reinterpret_cast<XFixesSelectionNotifyEvent*>(event);
    mgrLog.debug("selection change event, selection %s, timestamp %lu",
                 atomName(notify->selection), notify->selection_timestamp);
    // Another client can send this window such an event for any atom.
    if (!isFetched(notify->selection)) {
      mgrLog.info("Ignoring a change event for selection %s", atomName(notify->selection));
      return false;
    }
    window.check(notify->selection, notify->selection_timestamp);
  }
  return false;
}

bool TXClipboardMgr::timerExpired(plat::Timer*) {
  window.check(0, 0);
  return true;
}

} // namespace tx
