// The selection side of TXWindow: owning PRIMARY and CLIPBOARD and serving their text, cut
// buffer 0, and converting other owners' selections back into text.

#include <X11/Xatom.h>
#include <sys/select.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
#include "base/plat/String.h"
#include "base/plat/Timer.h"
#include "base/plat/time.h"
#include "base/plat/utf8.h"
#include "uilibs/tx/ErrorCatcher.h"
#include "uilibs/tx/TXUtil.h"
#include "uilibs/tx/TXWindow.h"
#include "uilibs/tx/XDisplay.h"
#include "uilibs/tx/XEventDispatch.h"
#include "uilibs/tx/XText.h"

namespace tx {

std::map<Atom, TXWindow*> selectionOwners;

namespace {

plat::LogSrc vlog("TXWindow");

// The most bytes of 8-bit data that one ChangeProperty request can carry on this connection.
long maxPropertyBytes() {
  long units = XExtendedMaxRequestSize(dpy);
  if (units == 0)
    units = XMaxRequestSize(dpy);
  // The request's header, with the extended length field.
  return units * 4 - 28;
}

// Writes an answer into the requestor's property, inside the error scope of the turn's answers.
void writeAnswer(Window requestor, Atom property, Atom type, int format, const void* data,
                 int nelements) {
  XChangeProperty(dpy, requestor, property, type, format, PropModeReplace,
                  static_cast<const unsigned char*>(data), nelements);
}

// Tells the requestor where its answer is: property, or None for a refusal. One-way, inside the
// error scope of the turn's answers.
void sendSelectionNotify(const XSelectionRequestEvent& request, Atom property) {
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = dpy;
  reply.xselection.requestor = request.requestor;
  reply.xselection.selection = request.selection;
  reply.xselection.target = request.target;
  reply.xselection.time = request.time;
  reply.xselection.property = property;
  XSendEvent(dpy, request.requestor, False, 0, &reply);
}

} // namespace

void TXWindow::acquireSelections(int len, const char* text, Time time) {
  vlog.debug("Acquiring PRIMARY and CLIPBOARD selections timestamp %lu", time);
  acquiringSelections();
  setSelectionData(len, text);
  storeCutBuffer(selectionTextLength(), selectionData.data);
  ownSelection(XA_PRIMARY, time);
  ownSelection(atom_CLIPBOARD(), time);
}

void TXWindow::ownSelection(Atom selection, Time time) {
  XSetSelectionOwner(dpy, selection, win_, time);
  readBacklog();
  if (XGetSelectionOwner(dpy, selection) != win_)
    return;
  // Losing it must be heard, a flood or not.
  weighEvents({SelectionClear, win_, selection}, true);
  if (std::find(weighedClears.begin(), weighedClears.end(), selection) == weighedClears.end())
    weighedClears.push_back(selection);
  auto previous = selectionOwners.find(selection);
  if (previous != selectionOwners.end())
    previous->second->ownedSelections.erase(selection);
  ownedSelections[selection] = time;
  selectionOwners[selection] = this;
}

void TXWindow::forgetSelection(Atom selection) {
  auto entry = selectionOwners.find(selection);
  if (entry != selectionOwners.end() && entry->second == this)
    selectionOwners.erase(entry);
}

void TXWindow::setSelectionData(int len, const char* text) {
  if (!text) {
    selectionData.adopt(0, nullptr);
    return;
  }
  if (len < 0)
    len = 0;
  // The text may be the stored one itself, which a new block would release.
  std::string copy;
  if (selectionData.data && text >= selectionData.data &&
      text < selectionData.data + selectionData.length) {
    copy.assign(text, size_t(len));
    text = copy.data();
  }
  selectionData.resize(len + 1);
  memcpy(selectionData.data, text, size_t(len));
  selectionData.data[len] = 0;
}

void TXWindow::storeCutBuffer(int len, const char* utf8) {
  plat::MBuf<char> latin1 = utf8ToLatin1Bytes(utf8 ? len : 0, utf8);
  int n = latin1.length;
  // The server would refuse the request; an empty cut buffer at least holds no stale text.
  if (n > maxPropertyBytes()) {
    vlog.info("Emptying the cut buffer: a text of %d bytes is more than it can hold", n);
    n = 0;
  }
  XStoreBytes(dpy, latin1.data ? latin1.data : "", n);
}

bool TXWindow::writeSelectionProperty(Window requestor, Atom property, Atom target, int len,
                                      const char* data) {
  plat::MBuf<char> latin1;
  if (target == XA_STRING) {
    latin1 = utf8ToLatin1Bytes(len, data);
    data = latin1.data;
    len = latin1.length;
  } else if (target != atom_UTF8_STRING()) {
    return false;
  }
  // Text is written in one property, never in INCR chunks: a text longer than one request can
  // carry is refused rather than sent as a request the server would reject.
  if (len > maxPropertyBytes()) {
    vlog.info("Refusing a selection of %d bytes: more than one property can hold", len);
    return false;
  }
  writeAnswer(requestor, property, target, 8, data ? data : "", len);
  return true;
}

bool TXWindow::selectionRequest(Window requestor, Atom, Atom property, Atom target) {
  if (!selectionData.data)
    return false;
  return writeSelectionProperty(requestor, property, target, selectionTextLength(),
                                selectionData.data);
}

// The selection work of the process's windows that waits for the next turn of the loop, done
// then from a timer of 0 ms, so that whatever other clients send costs a bounded amount of work
// per turn: the requests that came, the first maxSelectionAnswersPerTurn answered and the others
// refused, all in one error scope; and the INCR chunks that came, read once per window on the
// property's latest state.
class TXWindow::SelectionWork : public plat::Timer::Callback {
public:
  SelectionWork() { requests.reserve(maxHeldRequests); }

  void hold(const XSelectionRequestEvent& request) {
    // More than one drain's worth before a turn ends: a caller that drains again and again
    // without running the loop. The requestor times out as with an owner that does not answer.
    if (requests.size() >= maxHeldRequests) {
      ++dropped;
      return;
    }
    requests.push_back(request);
    schedule();
  }

  void incrDue(Window window) {
    if (std::find(incrWindows.begin(), incrWindows.end(), window) == incrWindows.end())
      incrWindows.push_back(window);
    schedule();
  }

  bool timerExpired(plat::Timer*) override {
    // Reads first: after their round trips the error scope below has nothing to wait for.
    for (Window window : incrWindows) {
      auto found = windowMap.find(window);
      if (found != windowMap.end() && found->second)
        found->second->readIncrChunk();
    }
    incrWindows.clear();
    if (dropped) {
      vlog.debug("%d selection requests dropped: more than a turn takes", dropped);
      dropped = 0;
    }
    if (requests.empty())
      return false;
    // The requestors belong to other clients and may be gone at any moment.
    ErrorCatcher scope(100);
    int answered = 0;
    for (const XSelectionRequestEvent& request : requests) {
      auto owner = windowMap.find(request.owner);
      if (owner != windowMap.end() && owner->second && answered < maxSelectionAnswersPerTurn) {
        ++answered;
        owner->second->answerSelectionRequest(request);
      } else {
        sendSelectionNotify(request, None);
      }
    }
    // Not logged: a line per turn would cost more than the refusals themselves.
    requests.clear();
    return false;
  }

private:
  static constexpr size_t maxHeldRequests = maxEventsPerDrain;

  void schedule() {
    if (!timer.manager)
      timer.start(0);
  }

  plat::Timer timer{this};
  std::vector<XSelectionRequestEvent> requests;
  int dropped = 0;
  std::vector<Window> incrWindows;
};

TXWindow::SelectionWork& TXWindow::selectionWork() {
  static SelectionWork work;
  return work;
}

void TXWindow::handleSelectionRequest(const XSelectionRequestEvent& request) {
  selectionWork().hold(request);
}

void TXWindow::answerSelectionRequest(const XSelectionRequestEvent& request) {
  // Obsolete requestors name no property: the target stands for it.
  Atom property = request.property == None ? request.target : request.property;
  auto owned = ownedSelections.find(request.selection);
  if (owned == ownedSelections.end()) {
    property = None;
  } else if (request.target == atom_TARGETS()) {
    Atom targets[] = {atom_TIMESTAMP(), atom_UTF8_STRING(), XA_STRING};
    writeAnswer(request.requestor, property, XA_ATOM, 32, targets, 3);
  } else if (request.target == atom_TIMESTAMP()) {
    long time = long(owned->second);
    writeAnswer(request.requestor, property, XA_INTEGER, 32, &time, 1);
  } else if (request.target == atom_UTF8_STRING() || request.target == XA_STRING) {
    if (!selectionRequest(request.requestor, request.selection, property, request.target))
      property = None;
  } else {
    property = None;
  }
  sendSelectionNotify(request, property);
}

void TXWindow::handleSelectionNotify(XSelectionEvent* event) {
  if (!acceptSelectionNotify(*event))
    return;
  WindowProperty result;
  if (event->property != None) {
    getWindowProperty(&result, win_, event->property, AnyPropertyType, true);
    drainIncrFrom(0);
    if (result.ok) {
      bool incr = result.type == atom_INCR();
      // A value longer than one read is not deleted by it, and taking only its start would
      // corrupt the text: it is refused like an INCR transfer.
      bool truncated = !incr && result.bytesAfter > 0;
      largeSelection = incr || truncated;
      if (incr) {
        vlog.info("Ignoring large selection - replacing with empty string");
        drainIncrFrom(event->property);
      } else if (truncated) {
        vlog.info("Ignoring selection of more than %lu bytes - replacing with empty string",
                  result.nitems * unsigned(result.format / 8));
        XDeleteProperty(dpy, win_, event->property);
      }
      if (largeSelection) {
        result.type = atom_UTF8_STRING();
        result.format = 8;
        result.nitems = 0;
        if (result.data)
          result.data[0] = 0;
      }
      selectionNotify(event, &result);
      largeSelection = false;
      return;
    }
    result.clear();
  }
  selectionNotify(event, &result);
}

void TXWindow::selectionNotify(XSelectionEvent*, WindowProperty* data) {
  setSelectionData(0, nullptr);
  const char* bytes = reinterpret_cast<const char*>(data->data);
  if (!bytes)
    return;
  if (data->type == XA_STRING) {
    plat::MBuf<char> utf8 = plat::latin1ToUtf8MBuf(int(data->nitems), bytes);
    setSelectionData(utf8.length, utf8.data ? utf8.data : "");
  } else if (data->type == atom_UTF8_STRING()) {
    plat::String text = plat::sanitiseUtf8(bytes, bytes + data->nitems);
    setSelectionData(int(strlen(text.buf)), text.buf);
  }
}

void TXWindow::drainIncr(const XPropertyEvent& event) {
  if (incrProperty && event.atom == incrProperty && event.state == PropertyNewValue)
    selectionWork().incrDue(win_);
}

void TXWindow::readIncrChunk() {
  if (!incrProperty)
    return;
  WindowProperty chunk;
  getWindowProperty(&chunk, win_, incrProperty, AnyPropertyType, true);
  // The owner's last chunk is empty; a property that is not there (taken already) is no chunk.
  if (chunk.ok && chunk.type != None && chunk.nitems == 0)
    drainIncrFrom(0);
}

void TXWindow::drainIncrFrom(Atom property) {
  if (incrProperty)
    weighEvents({PropertyNotify, win_, incrProperty}, false);
  incrProperty = property;
  // Its chunks must be heard, a flood or not; the latest change of the property is the one read.
  if (incrProperty)
    weighEvents({PropertyNotify, win_, incrProperty}, true);
}

bool TXWindow::waitForEvent(int eventType, int timeoutMs, XEvent* out) {
  int64_t deadline = plat::getMonoTime() + int64_t(timeoutMs > 0 ? timeoutMs : 0) * 10000;
  int fd = ConnectionNumber(dpy);
  while (true) {
    if (checkTypedWindowEvent(win_, eventType, out))
      return true;
    int64_t left = deadline - plat::getMonoTime();
    if (left <= 0)
      return false;
    if (fd > 1023)
      throw plat::SystemException("select", EMFILE);
    // Whole milliseconds, rounded up, and one more.
    int64_t ms = (left + 9999) / 10000 + 1;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    timeval tv{time_t(ms / 1000), suseconds_t(ms % 1000 * 1000)};
    if (select(fd + 1, &readable, nullptr, nullptr, &tv) < 0 && errno != EINTR)
      throw plat::SystemException("select", errno);
  }
}

bool TXWindow::convertSelectionSync(Atom selection, Atom target, int timeoutMs) {
  setSelectionData(0, nullptr);
  XConvertSelection(dpy, selection, target, atom_SELECTION_STRING(), win_, CurrentTime);
  XEvent event;
  if (!waitForEvent(SelectionNotify, timeoutMs, &event)) {
    vlog.debug("timed out waiting for %s %s for 0x%lx", atomName(selection), atomName(target),
               win_);
    return false;
  }
  handleSelectionNotify(&event.xselection);
  return true;
}

const char* getSelectionText(TXWindow* window, Atom selection) {
  auto owner = selectionOwners.find(selection);
  if (owner != selectionOwners.end())
    return owner->second->selectionText();
  window->convertSelectionSync(selection, atom_UTF8_STRING(), 1000);
  if (!window->selectionText())
    window->convertSelectionSync(selection, XA_STRING, 1000);
  return window->selectionText();
}

} // namespace tx
