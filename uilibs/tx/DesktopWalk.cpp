#include "uilibs/tx/DesktopWalk.h"

#include <X11/Xatom.h>
#include <X11/extensions/XRes.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "base/plat/LogSrc.h"
#include "uilibs/tx/ErrorCatcher.h"
#include "uilibs/tx/TXUtil.h"
#include "uilibs/tx/XDisplay.h"
#include "uilibs/tx/XEventDispatch.h"

// Last, for the connection setup's resource mask: it defines macros that other headers would
// take.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace tx {

namespace {

// The walk's lines belong to desktop-owner detection.
plat::LogSrc vlog("DesktopUidMonitor");

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Atom internOnce(const char* name) {
  return XInternAtom(dpy, name, False);
}

Atom atomWindowType() {
  static const Atom atom = internOnce("_NET_WM_WINDOW_TYPE");
  return atom;
}
Atom atomTypeNormal() {
  static const Atom atom = internOnce("_NET_WM_WINDOW_TYPE_NORMAL");
  return atom;
}
Atom atomTypeDock() {
  static const Atom atom = internOnce("_NET_WM_WINDOW_TYPE_DOCK");
  return atom;
}

// The process of the client that made resource, as the X server knows it; -1 when it does not
// know (a client over the network, for example).
int serverPidOf(XID resource) {
  XResClientIdSpec spec{resource, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* ids = nullptr;
  if (XResQueryClientIds(dpy, 1, &spec, &count, &ids) != Success)
    return -1;
  int pid = -1;
  for (long i = 0; i < count && pid == -1; i++)
    pid = XResGetClientPid(&ids[i]);
  XResClientIdsDestroy(count, ids);
  return pid;
}

// The bits of a resource id that its client picks; the others name the client. The same for
// every client of the server (the connection setup's resource-id-mask).
XID resourceMask() {
  return dpy->resource_mask;
}

// Whether w and all its ancestors are mapped; false when w is gone. GetWindowAttributes alone:
// XGetWindowAttributes asks for the geometry too, a second round trip.
bool isViewable(Window w) {
  xGetWindowAttributesReply reply;
  xResourceReq* req;
  LockDisplay(dpy);
  GetResReq(GetWindowAttributes, w, req);
  Status ok = _XReply(dpy, reinterpret_cast<xReply*>(&reply),
                      (SIZEOF(xGetWindowAttributesReply) - SIZEOF(xReply)) >> 2, xTrue);
  UnlockDisplay(dpy);
  SyncHandle();
  return ok && reply.mapState == IsViewable;
}

} // namespace

bool serverKnowsClientPids() {
  static const bool known = [] {
    int eventBase, errorBase, major = 0, minor = 0;
    bool ok = XResQueryExtension(dpy, &eventBase, &errorBase) &&
              XResQueryVersion(dpy, &major, &minor) && (major > 1 || (major == 1 && minor >= 2));
    if (!ok)
      vlog.info("X-Resource 1.2 not present - only the X server's own user is believed");
    return ok;
  }();
  return known;
}

DesktopWalk::DesktopWalk(Callback* callback_) : callback(callback_) {}

void DesktopWalk::begin() {
  rootListed = false;
  cutShort = false;
  windowsSeen = 0;
  clientWindows.clear();
  walkQueue.clear();
  hiddenQueue.clear();
}

void DesktopWalk::end() {
  walkQueue.clear();
  hiddenQueue.clear();
}

bool DesktopWalk::slice(bool forced) {
  // Every round trip takes into Xlib's queue the events that the server sent before its reply:
  // while the queue is full, the walk waits for the loop to drain it.
  if (!forced && eventQueueFull())
    return false;
  // Windows that vanish meanwhile only miss the vote.
  ErrorCatcher catcher(100);
  if (!rootListed) {
    rootListed = true;
    listInto(rootWindow, true);
  }
  int64_t until = nowMs() + sliceMs;
  for (int visited = 0; visited < windowsPerSlice && (visited == 0 || nowMs() < until) &&
                        (forced || !eventQueueFull());) {
    if (walkQueue.empty() && hiddenQueue.empty())
      break;
    if (windowsSeen == windowsPerWalk) {
      vlog.info("Walk of the display ended after %d windows", windowsSeen);
      cutShort = true;
      end();
      break;
    }
    visited += step();
  }
  return walkQueue.empty() && hiddenQueue.empty();
}

bool DesktopWalk::step() {
  if (!walkQueue.empty()) {
    Window w = walkQueue.front();
    walkQueue.pop_front();
    // Past its client's share, a window waits for the unmapped ones without a round trip.
    if (!withinShare(w)) {
      hiddenQueue.push_back({w, false});
      return false;
    }
    windowsSeen++;
    window(w);
    if (isViewable(w))
      listInto(w, true);
    else
      hiddenQueue.push_back({w, true});
    return true;
  }
  Hidden next = hiddenQueue.front();
  hiddenQueue.pop_front();
  if (!next.seen) {
    windowsSeen++;
    if (withinShare(next.window))
      window(next.window);
  }
  listInto(next.window, false);
  return true;
}

void DesktopWalk::window(Window w) {
  // The pid first: most windows have none, and then one round trip is enough.
  unsigned announced;
  if (!getProperty32(w, atom_NET_WM_PID(), XA_CARDINAL, &announced) || announced == 0)
    return;
  unsigned type;
  if (getProperty32(w, atomWindowType(), XA_ATOM, &type) && type != atomTypeNormal() &&
      type != atomTypeDock())
    return;
  // Any client can write any pid there; the server's own record of the window's maker counts.
  // (Asked at every walk, never kept: the server hands a departed client's block of ids to the
  // next client, so the same window id may belong to another process at the next walk.)
  int pid = serverKnowsClientPids() ? serverPidOf(w) : static_cast<int>(announced);
  // Any client may write any property on our own windows too, and the server rightly names us
  // (root) as their maker: they never count for anyone.
  if (pid == getpid())
    return;
  if (pid > 0)
    callback->desktopWindowPid(pid);
}

bool DesktopWalk::withinShare(Window w) {
  XID client = w & ~resourceMask();
  int& ofClient = clientWindows[client];
  if (ofClient < windowsPerClient) {
    ofClient++;
    return true;
  }
  if (ofClient == windowsPerClient) {
    vlog.info("Walk of the display reads no further windows of client 0x%lx after %d",
              static_cast<unsigned long>(client), ofClient);
    ofClient = windowsPerClient + 1;
  }
  return false;
}

void DesktopWalk::listInto(Window w, bool viewable) {
  // Listed bottom-most first: taken from the top of the stack down.
  std::vector<Window> children = childWindows(w);
  if (viewable) {
    walkQueue.insert(walkQueue.end(), children.rbegin(), children.rend());
    return;
  }
  for (auto child = children.rbegin(); child != children.rend(); ++child)
    hiddenQueue.push_back({*child, false});
}

} // namespace tx
