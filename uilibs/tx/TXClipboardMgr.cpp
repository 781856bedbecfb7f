#include "uilibs/tx/TXClipboardMgr.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>

#include <cstring>

#include "base/plat/ConfigParameter.h"
#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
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

TXClipboardWindow::TXClipboardWindow(Callback* callback_)
    : TXWindow(1, 1, nullptr, 0, true, true), callback(callback_) {
  addGlobalEventHandler(&ownerWatch, true);
  fetch(0, 0);
}

TXClipboardWindow::~TXClipboardWindow() {
  addGlobalEventHandler(&ownerWatch, false);
  while (!owners.empty())
    recordOwner(owners.begin()->first, None);
}

void TXClipboardWindow::check(Atom selection, Time time) {
  // A newer notice of the selection replaces its change that waits to be fetched again.
  if (selection != 0 && selection == timedOut.selection)
    retryTimer.stop();
  if (!fetchTimer.manager) {
    fetch(selection, time);
    return;
  }
  // A change that comes during a fetch is fetched when it ends (the fetch may be of another
  // owner, or one that never answers); poll ticks come again by themselves.
  if (selection == atom_CLIPBOARD() || (selection == XA_PRIMARY && callback->preferPrimary())) {
    changedSelection = selection;
    changedTime = time;
  }
}

void TXClipboardWindow::fetchEnded() {
  takeFoundAsSeen();
  initial = false;
  fetchTimer.stop();
  inFlight = Request();
  Atom selection = changedSelection;
  changedSelection = 0;
  if (selection)
    fetch(selection, changedTime);
}

void TXClipboardWindow::fetch(Atom selection, Time time) {
  bool primary = callback->preferPrimary();
  if (selection == 0) {
    selection = primary ? XA_PRIMARY : atom_CLIPBOARD();
  } else if (selection == XA_PRIMARY) {
    // PRIMARY changes are ignored while CLIPBOARD is followed.
    if (!primary)
      return;
  } else if (selection != atom_CLIPBOARD()) {
    throw plat::Exception(plat::formatted, "Bad selection %ld", long(selection));
  }
  fetchTimer.start(fetchTimeoutMs);
  inFlight = Request();
  fetchTime = getServerTime();
  newer = Change();
  newerNotified = false;
  dropFound();

  if (ownsSelection(selection)) {
    vlog.debug("%s selection owned by us", atomName(selection));
    if (time == 0 && selection == XA_PRIMARY && !ownsSelection(atom_CLIPBOARD())) {
      sawTimestamp = true;
      requestTimestamp(atom_CLIPBOARD(), fetchTime);
      return;
    }
    callback->noClipboardText(true, false, initial);
    fetchEnded();
  } else if (time != 0) {
    foundTime = time;
    newer = {selection, time, None};
    newerNotified = true;
    requestTargets(selection);
  } else {
    sawTimestamp = false;
    requestTimestamp(selection, fetchTime);
  }
}

void TXClipboardWindow::cancelFetch() {
  initial = false;
  changedSelection = 0;
  inFlight = Request();
  fetchTimer.stop();
  retryTimer.stop();
  dropFound();
}

void TXClipboardWindow::takeFoundAsSeen() {
  lastSelectionTime = seenTime();
  foundTime = 0;
  for (const auto& found : foundOwners)
    recordOwner(found.first, found.second);
  foundOwners.clear();
}

void TXClipboardWindow::dropFound() {
  foundTime = 0;
  foundOwners.clear();
}

void TXClipboardWindow::fetchInitial() {
  // The first fetch, still running, already takes what it finds as found.
  if (initial && fetchTimer.manager)
    return;
  cancelFetch();
  initial = true;
  fetch(0, 0);
}

void TXClipboardWindow::convert(Atom selection, Atom target, Atom property, Time time) {
  inFlight = {selection, target, property, time};
  XConvertSelection(dpy, selection, target, property, win_, time);
}

void TXClipboardWindow::requestTimestamp(Atom selection, Time time) {
  // Asked just before the request, so that it names the owner the request reaches (unless
  // another client takes the selection in between, which the next look finds as a change).
  timestampOwner = XGetSelectionOwner(dpy, selection);
  convert(selection, atom_TIMESTAMP(), atom_TIMESTAMP(), time);
}

void TXClipboardWindow::requestTargets(Atom selection) {
  convert(selection, atom_TARGETS(), atom_TARGETS(), fetchTime);
}

void TXClipboardWindow::requestText(Atom selection, Atom target) {
  convert(selection, target, atom_SELECTION_STRING(), fetchTime);
}

bool TXClipboardWindow::notifyNoText(bool unchanged, bool timedOut) {
  callback->noClipboardText(unchanged, timedOut, initial);
  return true;
}

bool TXClipboardWindow::timerExpired(plat::Timer* timer) {
  if (timer == &retryTimer) {
    if (fetchTimer.manager)
      return true;  // busy: it waits once more
    fetch(timedOut.selection, timedOut.time);
    return false;
  }
  callback->noClipboardText(false, true, initial);
  // A new text that did not come in time is asked for again, a few times at most: a notified
  // change after a short wait, since its notice does not come again, a polled one at the next
  // poll, which finds it still new. A text found at the start is never sent, so what that fetch
  // found counts as seen without its text.
  if (!initial && newer.selection) {
    timeouts = newer == timedOut ? timeouts + 1 : 1;
    timedOut = newer;
    if (timeouts < fetchTries) {
      dropFound();
      if (newerNotified && !changedSelection)
        retryTimer.start(retryDelayMs);
    } else {
      vlog.info("%s selection gave no text in %d tries; its change is passed over",
                atomName(newer.selection), fetchTries);
    }
  }
  // The first fetch is over: any text from now on is a change. A late answer is not taken: a
  // newer text may have been taken meanwhile.
  fetchEnded();
  return false;
}

void TXClipboardWindow::selectionLost(Atom selection) {
  recordOwner(selection, None);
}

bool TXClipboardWindow::acceptSelectionNotify(const XSelectionEvent& event) {
  // Any client can send this window a SelectionNotify, and an owner may answer a fetch that
  // timed out or was replaced: only the answer to the request in flight is taken.
  if (inFlight.selection && event.requestor == win_ && event.selection == inFlight.selection &&
      event.target == inFlight.target && event.time == inFlight.time &&
      (event.property == inFlight.property || event.property == None))
    return true;
  vlog.debug("Ignoring an answer that no fetch awaits: selection %lu, target %lu, property %lu, "
             "time %lu",
             event.selection, event.target, event.property, event.time);
  // What it wrote into a property of the fetch would stay on the window; the property that the
  // request in flight awaits is its owner's to write.
  Atom property = event.property;
  bool fetchProperty = property == atom_TIMESTAMP() || property == atom_TARGETS() ||
                       property == atom_SELECTION_STRING();
  if (fetchProperty && !(inFlight.selection && property == inFlight.property))
    XDeleteProperty(dpy, win_, property);
  return false;
}

void TXClipboardWindow::selectionNotify(XSelectionEvent* event, WindowProperty* data) {
  inFlight = Request();
  bool done;
  if (event->target == atom_TIMESTAMP()) {
    done = timestampStep(event, data);
  } else if (event->target == atom_TARGETS()) {
    targetsStep(event, data);
    done = false;
  } else if (event->target == atom_UTF8_STRING() || event->target == XA_STRING) {
    done = textStep(event, data);
  } else {
    return;
  }
  if (done)
    fetchEnded();
}

bool TXClipboardWindow::ownerChanged(Atom selection) {
  auto known = owners.find(selection);
  if (timestampOwner == (known == owners.end() ? None : known->second))
    return false;
  foundOwners[selection] = timestampOwner;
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
    ErrorCatcher catcher(100);  // it may be gone already
    XSelectInput(dpy, previous, NoEventMask);
  }
  if (owner == None)
    return;
  if (watchable(owner) && !recorded(owner)) {
    ErrorCatcher catcher(100);
    XSelectInput(dpy, owner, StructureNotifyMask);
    XSync(dpy, False);
    // Gone before it was watched: its selection went to nobody.
    if (catcher.errorCode != 0)
      return;
  }
  owners[selection] = owner;
}

bool TXClipboardWindow::OwnerWatch::handleEvent(XEvent* event) {
  if (event->type != DestroyNotify)
    return false;
  for (auto& entry : window.owners)
    if (entry.second == event->xdestroywindow.window)
      entry.second = None;
  return false;
}

bool TXClipboardWindow::timestampStep(XSelectionEvent* event, WindowProperty* data) {
  Atom sel = event->selection;
  bool newOwner = ownerChanged(sel);
  const char* fmt = "%s selection time is %lu, new %d";
  Time t = 0;  // 0: none usable
  if (event->property != atom_TIMESTAMP()) {
    vlog.debug("No %s selection timestamp", atomName(sel));
  } else if (data->format == 32 && data->nitems == 1) {
    t = reinterpret_cast<unsigned long*>(data->data)[0] & 0xffffffffUL;
    if (t == 0)
      vlog.debug(fmt, atomName(sel), t, 0);
  } else {
    vlog.debug("%s selection timestamp is not one integer", atomName(sel));
  }
  if (t != 0 && seenTime() != 0 && t <= seenTime()) {
    vlog.debug(fmt, atomName(sel), t, 0);
    sawTimestamp = true;
  } else if (t != 0) {
    vlog.debug(fmt, atomName(sel), t, 1);
    sawTimestamp = true;
    foundTime = t;
    newer = {sel, t, None};
  } else if (newOwner && timestampOwner != None) {
    // Some programs answer with their text or with 0, or refuse: then only a new owner tells
    // that a copy was made.
    vlog.debug("%s selection has a new owner 0x%lx", atomName(sel), timestampOwner);
    newer = {sel, 0, timestampOwner};
  }

  if (sel == XA_PRIMARY && !ownsSelection(atom_CLIPBOARD())) {
    requestTimestamp(atom_CLIPBOARD(), fetchTime);
    return false;
  }

  if (useCutBuffer.getValue()) {
    Time c = cutBufferTime;
    const char* fmt = "Cut buffer time is %lu, later %d";
    if (c == 0) {
      vlog.debug(fmt, c, 0);
    } else if (seenTime() != 0 && c <= seenTime()) {
      vlog.debug(fmt, c, 0);
    } else {
      vlog.debug(fmt, c, 1);
      foundTime = c;
      int n = 0;
      char* bytes = XFetchBytes(dpy, &n);
      if (bytes) {
        vlog.debug("Using X cut buffer string");
        plat::MBuf<char> utf8 = latin1ToUtf8Bytes(n, bytes);
        XFree(bytes);
        return setText(utf8.length, utf8.data);
      }
    }
  }
  if (newer.selection) {
    requestTargets(newer.selection);
    return false;
  }
  if (sawTimestamp) {
    vlog.debug("Selections were old; ignoring");
    callback->noClipboardText(false, false, initial);
    return true;
  }
  requestTargets(callback->preferPrimary() ? XA_PRIMARY : atom_CLIPBOARD());
  return false;
}

void TXClipboardWindow::targetsStep(XSelectionEvent* event, WindowProperty* data) {
  bool utf8 = false;
  if (event->property == atom_TARGETS() && data->data && data->format == 32) {
    auto* atoms = reinterpret_cast<unsigned long*>(data->data);
    for (unsigned long i = 0; i < data->nitems && !utf8; ++i)
      utf8 = (atoms[i] & 0xffffffffUL) == atom_UTF8_STRING();
  }
  requestText(event->selection, utf8 ? atom_UTF8_STRING() : XA_STRING);
}

bool TXClipboardWindow::textStep(XSelectionEvent* event, WindowProperty* data) {
  if (event->property != atom_SELECTION_STRING() || !data->data || data->format != 8) {
    callback->noClipboardText(false, false, initial);
    return true;
  }
  vlog.debug("Got %s selection as %s", atomName(event->selection), atomName(event->target));
  // Reporting the empty stand-in of a text too large to take would wipe the clipboards it is
  // sent to.
  if (largeSelection) {
    vlog.info("Selection too large to take; not reported");
    callback->noClipboardText(false, false, initial);
    return true;
  }
  const char* bytes = reinterpret_cast<const char*>(data->data);
  int n = int(data->nitems);
  // Other clients' text may be anything: only valid UTF-8 leaves the process.
  plat::MBuf<char> utf8 =
      event->target == XA_STRING ? latin1ToUtf8Bytes(n, bytes) : sanitiseUtf8Bytes(n, bytes);
  return setText(utf8.length, utf8.data ? utf8.data : "");
}

bool TXClipboardWindow::setText(int len, const char* text) {
  int n = selectionTextLength();
  if (len == n && (n == 0 || memcmp(text, selectionText(), size_t(n)) == 0)) {
    vlog.debug("Filtering out duplicate cut text");
    callback->noClipboardText(true, false, initial);
  } else if (initial) {
    // Found, not sent: the same text copied again later is a change.
    callback->clipboardText(len, text, initial);
  } else if (!text) {
    setSelectionData(0, nullptr);
    callback->clipboardText(0, nullptr, initial);
  } else {
    setSelectionData(len, text);
    callback->clipboardText(len, selectionText(), initial);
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
