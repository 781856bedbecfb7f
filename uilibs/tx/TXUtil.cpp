/*
 * Talks to the X server on the toolkit's connection in two ways. Writes and one-way messages go
 * out as plain Xlib requests, while the property, tree, pointer and image reads are sent over XCB
 * and collected by waitForReply, whose reply and error the caller frees. An error collected that
 * way has not gone through Xlib's handler, so the property, tree and image reads hand it to
 * reportXError, where an ErrorCatcher in scope can see it. Function-local statics hold what lasts
 * for the process: the atoms, the atom names and the window that yields the server's time.
 */
#include "uilibs/tx/TXUtil.h"

#include <X11/Xatom.h>
#include <xcb/shm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <string>

#include "base/plat/Assertion.h"
#include "base/plat/Exception.h"
#include "base/plat/unix/SharedMemSysV.h"
#include "uilibs/tx/ErrorCatcher.h"
#include "uilibs/tx/TXWindow.h"
#include "uilibs/tx/XDisplay.h"
#include "uilibs/tx/XEventDispatch.h"

namespace tx {

// The first call initialises the function's static, so later calls return the stored atom without
// a round trip. False as the last argument makes the server create a name it does not know yet.
#define TX_ATOM(fn, text)                                                                          \
  Atom atom_##fn() {                                                                               \
    static const Atom atom = XInternAtom(dpy, text, False);                                        \
    return atom;                                                                                   \
  }

TX_ATOM(WM_PROTOCOLS, "WM_PROTOCOLS")
TX_ATOM(WM_DELETE_WINDOW, "WM_DELETE_WINDOW")
TX_ATOM(WM_TAKE_FOCUS, "WM_TAKE_FOCUS")
TX_ATOM(WM_CHANGE_STATE, "WM_CHANGE_STATE")
TX_ATOM(WM_STATE, "WM_STATE")
TX_ATOM(TIMESTAMP, "TIMESTAMP")
TX_ATOM(TARGETS, "TARGETS")
TX_ATOM(SELECTION_STRING, "SELECTION_STRING")
TX_ATOM(CLIPBOARD, "CLIPBOARD")
TX_ATOM(INCR, "INCR")
TX_ATOM(UTF8_STRING, "UTF8_STRING")
TX_ATOM(NET_WM_NAME, "_NET_WM_NAME")
TX_ATOM(NET_WM_ICON, "_NET_WM_ICON")
TX_ATOM(NET_WM_ICON_NAME, "_NET_WM_ICON_NAME")
TX_ATOM(NET_WM_PID, "_NET_WM_PID")
TX_ATOM(NET_WM_STATE, "_NET_WM_STATE")
TX_ATOM(NET_WM_STATE_ABOVE, "_NET_WM_STATE_ABOVE")
TX_ATOM(NET_WM_STATE_HIDDEN, "_NET_WM_STATE_HIDDEN")
TX_ATOM(NET_WM_STATE_FULLSCREEN, "_NET_WM_STATE_FULLSCREEN")
TX_ATOM(NET_WM_MOVERESIZE, "_NET_WM_MOVERESIZE")
TX_ATOM(NET_ACTIVE_WINDOW, "_NET_ACTIVE_WINDOW")
TX_ATOM(NET_CURRENT_DESKTOP, "_NET_CURRENT_DESKTOP")
TX_ATOM(NET_SUPPORTING_WM_CHECK, "_NET_SUPPORTING_WM_CHECK")
TX_ATOM(NET_SUPPORTED, "_NET_SUPPORTED")
TX_ATOM(NET_WORKAREA, "_NET_WORKAREA")
TX_ATOM(MOTIF_WM_HINTS, "_MOTIF_WM_HINTS")
TX_ATOM(MIT_PRIORITY_COLORS, "_MIT_PRIORITY_COLORS")
TX_ATOM(MOTIF_WM_INFO, "_MOTIF_WM_INFO")

#undef TX_ATOM

const char* atomName(Atom atom) {
  // Map nodes do not move when others are inserted, so the c_str() pointers handed out stay valid
  // as the map grows. Erasing or reassigning an entry would break them.
  static std::map<Atom, std::string> names;
  // Numbers that named no atom: asked again next time, as another client may yet make the atom.
  static std::map<Atom, std::string> numbers;
  auto found = names.find(atom);
  if (found != names.end())
    return found->second.c_str();
  // The atom may come from another client's event and name nothing.
  char* name;
  {
    ErrorCatcher scope(100);
    name = XGetAtomName(dpy, atom);
    // A name is kept only when no error came with it, so names never holds the result of a failed
    // request.
    if (scope.errorCode != 0 && name) {
      XFree(name);
      name = nullptr;
    }
  }
  // For an atom already in numbers, emplace inserts nothing and yields the old entry, so repeated
  // calls return the same pointer.
  if (!name)
    return numbers.emplace(atom, std::to_string(atom)).first->second.c_str();
  found = names.emplace(atom, name).first;
  XFree(name);
  return found->second.c_str();
}

WindowProperty::~WindowProperty() {
  clear();
}

// Xlib's XFree passes data to free(), which matches the malloc in getWindowProperty. Resetting the
// fields makes a second call do nothing and lets one object serve several reads.
void WindowProperty::clear() {
  if (data)
    XFree(data);
  data = nullptr;
  type = None;
  format = 0;
  nitems = 0;
  bytesAfter = 0;
  ok = false;
}

// For format 32, Xlib takes data as an array of long, 8 bytes an item on 64-bit systems, and sends
// the low 32 bits of each. nelements counts items, not bytes.
void changeProperty(Window window, Atom property, Atom type, int format, const void* data,
                    int nelements) {
  // The window may belong to another client (a selection's requestor) and vanish at any moment.
  ErrorCatcher scope(100);
  XChangeProperty(dpy, window, property, type, format, PropModeReplace,
                  static_cast<const unsigned char*>(data), nelements);
}

void getWindowProperty(WindowProperty* out, Window window, Atom property, Atom reqType,
                       bool deleteIt) {
  // Frees the value of an earlier read into the same object; the early return below also relies on
  // it to leave ok false.
  out->clear();
  // The window may belong to another client and vanish at any moment.
  ErrorCatcher scope(100);
  // Over XCB, so that the events before the answer go through the queue's bound whenever the
  // process was held; the value is laid out as XGetWindowProperty gives it.
  xcb_get_property_cookie_t cookie =
      xcb_get_property(xcbConnection(), deleteIt, xcb_window_t(window), xcb_atom_t(property),
                       xcb_atom_t(reqType), 0, 65536);
  xcb_generic_error_t* error = nullptr;
  auto* reply = static_cast<xcb_get_property_reply_t*>(waitForReply(cookie.sequence, &error));
  // Reported while scope is alive, because ok is worked out from scope.errorCode at the end.
  if (error) {
    reportXError(error);
    free(error);
  }
  if (!reply)
    return;
  out->type = reply->type;
  out->format = reply->format;
  out->bytesAfter = reply->bytes_after;
  // A missing property has type None and leaves data null. When the property exists with a type
  // other than reqType, the server sends its real type and format but no items, so data is then
  // just the NUL.
  if (reply->type != None) {
    // Items of format 32 as longs, and a NUL after the value.
    int n = xcb_get_property_value_length(reply);
    // Two items of format 32 take 8 bytes in the reply but 16 in data where long has 8 bytes, so
    // 17 bytes are allocated. For format 8 the two sizes agree.
    int itemSize = reply->format == 32 ? int(sizeof(long)) : reply->format / 8;
    out->nitems = itemSize > 0 ? reply->value_len : 0;
    size_t bytes = out->nitems * size_t(itemSize);
    out->data = static_cast<unsigned char*>(malloc(bytes + 1));
    if (!out->data)
      throw std::bad_alloc();
    const auto* value = static_cast<const unsigned char*>(xcb_get_property_value(reply));
    if (reply->format == 32) {
      for (unsigned long i = 0; i < out->nitems; ++i) {
        uint32_t item;
        // The 4-byte items are packed in the reply, so item i starts at 4 * i; each is
        // zero-extended into its long.
        memcpy(&item, value + 4 * i, 4);
        reinterpret_cast<unsigned long*>(out->data)[i] = item;
      }
    } else {
      memcpy(out->data, value, std::min(bytes, size_t(n)));
    }
    out->data[bytes] = 0;
  }
  free(reply);
  // A missing property counts as read when any type was asked for, so callers must check type or
  // format to learn whether it exists.
  out->ok = scope.errorCode == 0 && (reqType == AnyPropertyType || out->type == reqType);
}

// A property of another type fails on ok, one of the right type but format 8 or 16 on format, and
// an empty one on nitems. prop frees the value on every return.
bool getProperty32(Window window, Atom property, Atom type, unsigned* out) {
  WindowProperty prop;
  getWindowProperty(&prop, window, property, type, false);
  if (!prop.ok || prop.format != 32 || prop.nitems < 1)
    return false;
  *out = unsigned(reinterpret_cast<unsigned long*>(prop.data)[0]);
  return true;
}

Time getServerTime() {
  // Created at the first call and never deleted; weighEvents below needs its window id.
  static TXWindow* window = new TXWindow(1, 1, nullptr, 0, true, true);
  // Kept aside while the queue is full, so that a flood cannot take the answer away.
  static bool weighed = (weighEvents({PropertyNotify, window->win(), atom_TIMESTAMP()}, true), true);
  (void)weighed;
  // Replacing, unlike appending, cannot fail whatever type another client gave the property.
  XChangeProperty(dpy, window->win(), atom_TIMESTAMP(), XA_CARDINAL, 32, PropModeReplace, nullptr,
                  0);
  // The server sends the PropertyNotify before it answers the sync, so the event has arrived when
  // the queue is searched next.
  syncX();
  XEvent event;
  // Takes just this window's event; those of other windows stay queued for their own handlers.
  bool gotTime = checkTypedWindowEvent(window->win(), PropertyNotify, &event);
  PLAT_ASSERT(gotTime);
  return event.xproperty.time;
}

rfb::Point getPointerPos() {
  // Polled on a timer: over XCB, so that the events before the answer go through the queue's
  // bound.
  xcb_query_pointer_cookie_t cookie = xcb_query_pointer(xcbConnection(), xcb_window_t(rootWindow));
  xcb_generic_error_t* error = nullptr;
  auto* reply = static_cast<xcb_query_pointer_reply_t*>(waitForReply(cookie.sequence, &error));
  // The error is dropped unreported; without a reply the position stays (-1, -1).
  free(error);
  rfb::Point pos(-1, -1);
  if (reply && reply->same_screen)
    pos = rfb::Point(reply->root_x, reply->root_y);
  free(reply);
  return pos;
}

// destination is where the event is delivered and window is what it is about. The two differ for a
// window-manager request, which goes to the root but names a client window.
void sendClientMessage(Window destination, long eventMask, Window window, Atom type, long l0,
                       long l1, long l2, long l3, long l4) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.send_event = True;
  event.xclient.window = window;
  event.xclient.message_type = type;
  event.xclient.format = 32;
  event.xclient.data.l[0] = l0;
  event.xclient.data.l[1] = l1;
  event.xclient.data.l[2] = l2;
  event.xclient.data.l[3] = l3;
  event.xclient.data.l[4] = l4;
  // False stops the event from propagating to ancestors. eventMask picks the clients that receive
  // it; with an empty mask it goes to the client that created destination.
  XSendEvent(dpy, destination, False, eventMask, &event);
}

// A window manager selects SubstructureRedirect on the root, so this mask reaches it.
void sendRootClientMessage(Window window, Atom type, long l0, long l1, long l2, long l3, long l4) {
  sendClientMessage(rootWindow, SubstructureRedirectMask | SubstructureNotifyMask, window, type, l0,
                    l1, l2, l3, l4);
}

// Installs no catcher of its own: a failed query goes to the handler in force, so callers open an
// ErrorCatcher first.
std::vector<Window> childWindows(Window w) {
  // Over XCB, as the property reads.
  xcb_query_tree_cookie_t cookie = xcb_query_tree(xcbConnection(), xcb_window_t(w));
  xcb_generic_error_t* error = nullptr;
  auto* reply = static_cast<xcb_query_tree_reply_t*>(waitForReply(cookie.sequence, &error));
  if (error) {
    reportXError(error);
    free(error);
  }
  std::vector<Window> result;
  if (reply) {
    const xcb_window_t* children = xcb_query_tree_children(reply);
    // children points into the reply, so the ids are copied, and widened from 32 bits to Window,
    // before it is freed.
    result.assign(children, children + xcb_query_tree_children_length(reply));
    free(reply);
  }
  return result;
}

namespace {

// Each level works on a list fetched once. A child's own children are asked for only after the
// callback has had the child, so what the callback does to it shows in the deeper walk. A false
// result passes straight up through every level.
bool walk(EnumWindowsCallback* callback, Window w, bool recursive) {
  for (Window child : childWindows(w)) {
    if (!callback->window(child))
      return false;
    if (recursive && !walk(callback, child, recursive))
      return false;
  }
  return true;
}

// Appends the wanted windows to out, parents before their descendants, and stops asking the server
// once all are found.
void walkStacking(Window w, const std::set<Window>& wanted, std::vector<Window>& out) {
  std::vector<Window> list;
  {
    ErrorCatcher scope(100);
    list = childWindows(w);
  }
  // The server lists children bottom-most first, so the list is taken backwards.
  for (auto it = list.rbegin(); it != list.rend() && out.size() < wanted.size(); ++it) {
    if (wanted.count(*it)) {
      out.push_back(*it);
      if (out.size() == wanted.size())
        return;
    }
    XWindowAttributes attrs;
    bool viewable;
    {
      ErrorCatcher scope(100);
      // attrs is filled only when the call succeeds, so map_state is read after that test.
      viewable = XGetWindowAttributes(dpy, *it, &attrs) && attrs.map_state == IsViewable;
    }
    // Nothing below an unviewable window can be viewable, so its whole subtree is passed over.
    if (viewable)
      walkStacking(*it, wanted, out);
  }
}

} // namespace

// The one catcher spans the whole walk, callbacks included. A failed query yields an empty list
// and does not stop the walk, so the result is still true.
bool enumWindows(EnumWindowsCallback* callback, Window parent, bool recursive) {
  ErrorCatcher scope(100);
  return walk(callback, parent ? parent : rootWindow, recursive);
}

void sortByStackingOrder(std::vector<Window>& windows) {
  // Copied before the vector is cleared to take the result. As a set it merges duplicates, so {a,
  // a} comes back as {a}, and its size tells the walk when to stop.
  std::set<Window> wanted(windows.begin(), windows.end());
  windows.clear();
  if (!wanted.empty())
    walkStacking(rootWindow, wanted, windows);
}

// The fields are filled first because XShmAttach reads shmid and readOnly; it stores the new
// segment id in shmseg. The segment is attached writable, as the server writes captured pixels
// into it.
void shmAttach(XShmSegmentInfo* info, const plat::SharedMemSysV& segment) {
  info->shmseg = 0;
  info->shmid = segment.shmid;
  info->shmaddr = static_cast<char*>(segment.data);
  info->readOnly = False;
  ErrorCatcher scope(100);
  XShmAttach(dpy, info);
  // Turns a refusal by the server into an exception.
  scope.check("XShmAttach failed", false);
}

// The sync makes sure the server has handled the detach by the time this returns.
void shmDetach(XShmSegmentInfo* info) {
  XShmDetach(dpy, info);
  syncX();
}

Pixmap createShmPixmap(XShmSegmentInfo* info, Drawable drawable, int width, int height,
                       int depth) {
  // XShmPixmapFormat gives 0 when the server has no shared pixmaps, so that case throws too.
  if (XShmPixmapFormat(dpy) != ZPixmap)
    throw plat::Exception("XShmPixmapFormat != ZPixmap");
  return XShmCreatePixmap(dpy, drawable, info->shmaddr, info, unsigned(width), unsigned(height),
                          unsigned(depth));
}

// The image keeps the info pointer and uses the segment as its pixel memory, so both must outlive
// it.
XImage* createShmImage(XShmSegmentInfo* info, Visual* visual, int depth, int width, int height) {
  return XShmCreateImage(dpy, visual, unsigned(depth), ZPixmap, info->shmaddr, info,
                         unsigned(width), unsigned(height));
}

bool shmGetImage(XShmSegmentInfo* info, Drawable drawable, XImage* image, int x, int y) {
  xcb_connection_t* connection = xcbConnection();
  // XCB asks the X server for the extension's number at its first request on a connection,
  // waiting for that answer itself.
  static xcb_connection_t* numbered = nullptr;
  // Run once for each new connection, ahead of the request that makes XCB wait outside
  // waitForReply.
  if (numbered != connection)
    readBacklog();
  numbered = connection;
  // The last argument is the byte offset of the pixels in the segment: 0 when image->data equals
  // shmaddr.
  xcb_shm_get_image_cookie_t cookie = xcb_shm_get_image(
      connection, drawable, int16_t(x), int16_t(y), uint16_t(image->width),
      uint16_t(image->height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, info->shmseg,
      uint32_t(image->data - info->shmaddr));
  xcb_generic_error_t* error = nullptr;
  // The pixels arrive in the shared segment; the reply carries only details of the image and is
  // freed unread.
  free(waitForReply(cookie.sequence, &error));
  if (!error)
    return true;
  reportXError(error);
  free(error);
  return false;
}

GC createCopyGC(Drawable drawable) {
  XGCValues values;
  values.subwindow_mode = IncludeInferiors;
  values.graphics_exposures = False;
  // The mask names the two fields set above, so the rest of values is not read. The caller frees
  // the GC.
  return XCreateGC(dpy, drawable, GCSubwindowMode | GCGraphicsExposures, &values);
}

} // namespace tx
