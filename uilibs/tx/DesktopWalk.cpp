#include "uilibs/tx/DesktopWalk.h"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/extensions/XRes.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "base/plat/LogSrc.h"
#include "uilibs/tx/ErrorCatcher.h"
#include "uilibs/tx/TXUtil.h"
#include "uilibs/tx/XDisplay.h"
#include "uilibs/tx/XEventDispatch.h"
#include "uilibs/tx/extensionBinding.h"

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


// The first item of a format-32 property of the given type, as getProperty32 reads it.
bool property32(xcb_connection_t* c, xcb_get_property_cookie_t cookie, Atom type,
                unsigned* out) {
  auto* reply = static_cast<xcb_get_property_reply_t*>(replyOf(c, cookie.sequence));
  bool ok = reply && reply->type == type && reply->format == 32 && reply->value_len >= 1;
  if (ok)
    *out = *static_cast<const uint32_t*>(xcb_get_property_value(reply));
  free(reply);
  return ok;
}

xcb_get_property_cookie_t askProperty32(xcb_connection_t* c, Window w, Atom property, Atom type) {
  return xcb_get_property(c, 0, w, property, type, 0, 1);
}

// The children of a window, bottom-most first; none when it is gone.
std::vector<Window> children(xcb_connection_t* c, xcb_query_tree_cookie_t cookie) {
  std::vector<Window> list;
  if (auto* reply = static_cast<xcb_query_tree_reply_t*>(replyOf(c, cookie.sequence))) {
    const xcb_window_t* first = xcb_query_tree_children(reply);
    list.assign(first, first + xcb_query_tree_children_length(reply));
    free(reply);
  }
  return list;
}

} // namespace

void* replyOf(xcb_connection_t* c, unsigned int sequence) {
  xcb_generic_error_t* error = nullptr;
  void* reply = nullptr;
  if (c == xcbConnection()) {
    reply = waitForReply(sequence, &error);
  } else {
    xcb_flush(c);
    while (!xcb_poll_for_reply(c, sequence, &reply, &error)) {
      while (xcb_generic_event_t* event = xcb_poll_for_queued_event(c))
        free(event);
      if (xcb_connection_has_error(c))
        break;
      pollfd readable{xcb_get_file_descriptor(c), POLLIN, 0};
      if (poll(&readable, 1, -1) < 0 && errno != EINTR)
        break;
    }
  }
  free(error);
  return reply;
}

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

DesktopWalk::~DesktopWalk() {
  closeConnection();
}

void DesktopWalk::openConnection() {
  // Never selects an event; what the server sends every client anyway (a keyboard mapping
  // change, for one) is dropped after each batch.
  own = xcb_connect(DisplayString(dpy), nullptr);
  if (int error = xcb_connection_has_error(own)) {
    closeConnection();
    if (!openFailureLogged)
      vlog.error("Walk of the display has no connection of its own to %s (error %d): it reads "
                 "the windows over the event connection, one at a time",
                 DisplayString(dpy), error);
    openFailureLogged = true;
  }
}

void DesktopWalk::closeConnection() {
  if (own)
    xcb_disconnect(own);
  own = nullptr;
}

xcb_connection_t* DesktopWalk::connection() const {
  return own ? own : XGetXCBConnection(dpy);
}

XID DesktopWalk::clientOf(Window w) const {
  // The bits of a resource id that its client picks are the same for every client of the server.
  return w & ~XID(xcb_get_setup(XGetXCBConnection(dpy))->resource_id_mask);
}

void DesktopWalk::begin() {
  // Opened for each walk: between walks the server holds nothing for it.
  closeConnection();
  openConnection();
  rootListed = false;
  cutShort = false;
  windowsSeen = 0;
  clientWindows.clear();
  clientPids.clear();
  walkQueue.clear();
  hiddenQueue.clear();
}

void DesktopWalk::end() {
  walkQueue.clear();
  hiddenQueue.clear();
  closeConnection();
}

bool DesktopWalk::slice(bool forced) {
  // Round trips over the event connection take into Xlib's queue the events that the server sent
  // before their replies: while the queue is full, the walk waits for the loop to drain it.
  if (!forced && eventQueueFull())
    return false;
  if (!rootListed) {
    rootListed = true;
    xcb_connection_t* c = connection();
    std::vector<Window> top = children(c, xcb_query_tree(c, rootWindow));
    walkQueue.insert(walkQueue.end(), top.rbegin(), top.rend());
  }
  int64_t until = nowMs() + sliceMs;
  std::vector<Visit> batch;
  for (int visited = 0; visited < windowsPerSlice && (visited == 0 || nowMs() < until) &&
                        (forced || !eventQueueFull());) {
    if (walkQueue.empty() && hiddenQueue.empty())
      break;
    batch.clear();
    // Over the event connection (its own broke meanwhile, or could not be had), one window at a
    // time.
    int batchLimit = own ? windowsPerBatch : 1;
    bool withinBound = takeBatch(batch, std::min(batchLimit, windowsPerSlice - visited));
    fetch(batch);
    weigh(batch);
    queue(batch);
    for (const Visit& visit : batch)
      visited += visit.read || !visit.underViewable;
    if (!withinBound && !(walkQueue.empty() && hiddenQueue.empty())) {
      vlog.info("Walk of the display ended after %d windows", windowsSeen);
      cutShort = true;
      end();
    }
  }
  return walkQueue.empty() && hiddenQueue.empty();
}

bool DesktopWalk::takeBatch(std::vector<Visit>& batch, int limit) {
  // A batch takes windows of one queue: the windows whose parent is viewable may add more of
  // them, which come before any window of the other queue.
  bool fromViewable = !walkQueue.empty();
  for (int taken = 0; taken < limit;) {
    if (fromViewable ? walkQueue.empty() : hiddenQueue.empty())
      return true;
    if (windowsSeen == windowsPerWalk)
      return false;
    if (fromViewable) {
      Window w = walkQueue.front();
      walkQueue.pop_front();
      // Past its client's share, a window waits for the unmapped ones without a request.
      bool read = withinShare(w);
      batch.emplace_back(w, read, true);
      if (read) {
        windowsSeen++;
        taken++;
      }
      continue;
    }
    Hidden next = hiddenQueue.front();
    hiddenQueue.pop_front();
    bool read = false;
    if (!next.seen) {
      windowsSeen++;
      read = withinShare(next.window);
    }
    batch.emplace_back(next.window, read, false);
    taken++;
  }
  return true;
}

void DesktopWalk::fetch(std::vector<Visit>& batch) {
  fetchOver(connection(), batch);
  if (own && xcb_connection_has_error(own)) {
    vlog.error("Walk of the display lost its own connection: it reads the windows over the "
               "event connection until the next walk");
    closeConnection();
    fetchOver(connection(), batch);
  }
  while (xcb_generic_event_t* event = own ? xcb_poll_for_queued_event(own) : nullptr)
    free(event);
}

void DesktopWalk::fetchOver(xcb_connection_t* c, std::vector<Visit>& batch) {
  // First what every window of the batch needs, then what some of them turn out to need; each
  // time all requests first, then all replies. Windows that vanish meanwhile only miss the vote:
  // their errors come in place of their replies.
  std::vector<xcb_get_property_cookie_t> pids(batch.size()), types(batch.size());
  std::vector<xcb_get_window_attributes_cookie_t> attributes(batch.size());
  std::vector<xcb_query_tree_cookie_t> trees(batch.size());
  for (size_t i = 0; i < batch.size(); i++) {
    Visit& visit = batch[i];
    visit = Visit(visit.window, visit.read, visit.underViewable);
    if (visit.read)
      pids[i] = askProperty32(c, visit.window, atom_NET_WM_PID(), XA_CARDINAL);
    if (visit.read && visit.underViewable)
      attributes[i] = xcb_get_window_attributes(c, visit.window);
    if (!visit.underViewable)
      trees[i] = xcb_query_tree(c, visit.window);
  }
  for (size_t i = 0; i < batch.size(); i++) {
    Visit& visit = batch[i];
    if (!visit.read)
      continue;
    if (!property32(c, pids[i], XA_CARDINAL, &visit.announced))
      visit.announced = 0;
    if (visit.underViewable) {
      auto* reply = static_cast<xcb_get_window_attributes_reply_t*>(
          replyOf(c, attributes[i].sequence));
      visit.viewable = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
      free(reply);
    }
  }
  for (size_t i = 0; i < batch.size(); i++) {
    Visit& visit = batch[i];
    if (visit.announced)
      types[i] = askProperty32(c, visit.window, atomWindowType(), XA_ATOM);
    if (visit.viewable)
      trees[i] = xcb_query_tree(c, visit.window);
  }
  for (size_t i = 0; i < batch.size(); i++) {
    Visit& visit = batch[i];
    unsigned type;
    if (visit.announced && property32(c, types[i], XA_ATOM, &type))
      visit.desktopType = type == atomTypeNormal() || type == atomTypeDock();
    if (visit.viewable || !visit.underViewable)
      visit.children = children(c, trees[i]);
  }
}

void DesktopWalk::weigh(const std::vector<Visit>& batch) {
  // Any client can write any pid on a window; the server's own record of the window's maker
  // counts.
  bool serverKnows = serverKnowsClientPids();
  if (serverKnows) {
    std::vector<Window> toAsk;
    for (const Visit& visit : batch)
      if (visit.announced && visit.desktopType && !clientPids.count(clientOf(visit.window)))
        toAsk.push_back(visit.window);
    if (!toAsk.empty())
      askClientPids(toAsk);
  }
  for (const Visit& visit : batch) {
    if (!visit.announced || !visit.desktopType)
      continue;
    int pid = serverKnows ? clientPids[clientOf(visit.window)] : static_cast<int>(visit.announced);
    // Any client may write any property on our own windows too, and the server rightly names us
    // (root) as their maker: they never count for anyone.
    if (pid > 0 && pid != getpid())
      callback->desktopWindowPid(pid);
  }
}

void DesktopWalk::askClientPids(const std::vector<Window>& windows) {
  std::vector<XResClientIdSpec> specs;
  for (Window w : windows) {
    // A client the server does not know, or whose process it cannot tell (a client over the
    // network, for example), has none.
    auto added = clientPids.emplace(clientOf(w), -1);
    if (added.second)
      specs.push_back({w, XRES_CLIENT_ID_PID_MASK});
  }
  if (specs.empty())
    return;
  // On the walk's own connection where X-Resource's XCB library is at hand: through Xlib on the
  // event connection, the wait for the answer would take in whatever a flood brings meanwhile.
  if (own && xcbClientIdsBound()) {
    askClientPidsOver(own, specs);
    return;
  }
  ErrorCatcher catcher(100);
  long count = 0;
  XResClientIdValue* ids = nullptr;
  if (XResQueryClientIds(dpy, static_cast<long>(specs.size()), specs.data(), &count, &ids) !=
      Success)
    return;
  for (long i = 0; i < count; i++) {
    auto known = clientPids.find(clientOf(ids[i].spec.client));
    pid_t pid = XResGetClientPid(&ids[i]);
    if (known != clientPids.end() && pid > 0)
      known->second = pid;
  }
  XResClientIdsDestroy(count, ids);
}

void DesktopWalk::askClientPidsOver(xcb_connection_t* c,
                                    const std::vector<XResClientIdSpec>& specs) {
  std::vector<xcb_res_client_id_spec_t> asked;
  asked.reserve(specs.size());
  for (const XResClientIdSpec& spec : specs)
    asked.push_back({uint32_t(spec.client), XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID});
  xcb_res_query_client_ids_cookie_t cookie =
      xcb_res_query_client_ids(c, uint32_t(asked.size()), asked.data());
  auto* reply = static_cast<xcb_res_query_client_ids_reply_t*>(replyOf(c, cookie.sequence));
  if (!reply)
    return;
  for (xcb_res_client_id_value_iterator_t it = xcb_res_query_client_ids_ids_iterator(reply);
       it.rem > 0; xcb_res_client_id_value_next(&it)) {
    if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) ||
        xcb_res_client_id_value_value_length(it.data) != 1)
      continue;
    auto known = clientPids.find(clientOf(it.data->spec.client));
    auto pid = static_cast<pid_t>(*xcb_res_client_id_value_value(it.data));
    if (known != clientPids.end() && pid > 0)
      known->second = pid;
  }
  free(reply);
}

void DesktopWalk::queue(std::vector<Visit>& batch) {
  // Listed bottom-most first: taken from the top of the stack down.
  for (Visit& visit : batch) {
    if (visit.underViewable && !visit.read) {
      hiddenQueue.push_back({visit.window, false});
    } else if (visit.viewable) {
      walkQueue.insert(walkQueue.end(), visit.children.rbegin(), visit.children.rend());
    } else {
      if (visit.underViewable)
        hiddenQueue.push_back({visit.window, true});
      for (auto child = visit.children.rbegin(); child != visit.children.rend(); ++child)
        hiddenQueue.push_back({*child, false});
    }
  }
}

bool DesktopWalk::withinShare(Window w) {
  XID client = clientOf(w);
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

} // namespace tx
