// Small helpers over the X connection: the toolkit's interned atoms, atom names for logs,
// window properties, the server's time, the pointer, client messages, walks of the window tree,
// and the MIT-SHM calls the capture buffer builds on.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <vector>

#include "base/plat/NonCopyable.h"
#include "base/rfb/Rect.h"

namespace plat {
class SharedMemSysV;
}

namespace tx {

class EnumWindowsCallback;

// Interned on first use (created when the server does not know the name) and kept for the
// process; only after initDisplay.
Atom atom_WM_PROTOCOLS();
Atom atom_WM_DELETE_WINDOW();
Atom atom_WM_TAKE_FOCUS();
Atom atom_WM_CHANGE_STATE();
Atom atom_WM_STATE();
Atom atom_TIMESTAMP();
Atom atom_TARGETS();
Atom atom_SELECTION_STRING();
Atom atom_CLIPBOARD();
Atom atom_INCR();
Atom atom_UTF8_STRING();
Atom atom_NET_WM_NAME();
Atom atom_NET_WM_ICON();
Atom atom_NET_WM_ICON_NAME();
Atom atom_NET_WM_PID();
Atom atom_NET_WM_STATE();
Atom atom_NET_WM_STATE_ABOVE();
Atom atom_NET_WM_STATE_HIDDEN();
Atom atom_NET_WM_STATE_FULLSCREEN();
Atom atom_NET_WM_MOVERESIZE();
Atom atom_NET_ACTIVE_WINDOW();
Atom atom_NET_CURRENT_DESKTOP();
Atom atom_NET_SUPPORTING_WM_CHECK();
Atom atom_NET_SUPPORTED();
Atom atom_NET_WORKAREA();
Atom atom_MOTIF_WM_HINTS();
Atom atom_MIT_PRIORITY_COLORS();
Atom atom_MOTIF_WM_INFO();

// The atom's name, asked of the server once and valid for the life of the process (for logs);
// its number when it names no atom.
const char* atomName(Atom atom);

// The result of one property read; the holder frees data.
struct WindowProperty : plat::NonCopyable {
  WindowProperty() = default;
  ~WindowProperty();
  // Frees data and clears every field.
  void clear();

  unsigned char* data = nullptr;
  Atom type = None;
  int format = 0;  // 0 when the property does not exist
  unsigned long nitems = 0;
  unsigned long bytesAfter = 0;
  bool ok = false;
};

// Replaces the property's value; a window that has gone costs a logged error only.
void changeProperty(Window window, Atom property, Atom type, int format, const void* data,
                    int nelements);
// Reads at most 65536 32-bit units. ok: the read succeeded and the type is reqType (or reqType
// is AnyPropertyType). Never throws: a window that has gone shows as ok false.
void getWindowProperty(WindowProperty* out, Window window, Atom property, Atom reqType,
                       bool deleteIt);
// The low 32 bits of the first item of a format-32 property of that type; false, and out left
// alone, otherwise.
bool getProperty32(Window window, Atom property, Atom type, unsigned* out);

// A current server timestamp, from a property change on a hidden window of the process.
Time getServerTime();
// The pointer relative to the root; (-1, -1) when it is on another screen.
rfb::Point getPointerPos();

// A window-manager request: a ClientMessage about window sent to the root.
void sendRootClientMessage(Window window, Atom type, long l0, long l1, long l2, long l3, long l4);
void sendClientMessage(Window destination, long eventMask, Window window, Atom type, long l0,
                       long l1, long l2, long l3, long l4);

// The children of w, bottom-most first; empty when w has none or cannot be queried.
std::vector<Window> childWindows(Window w);
// Offers the children of parent (0: the root), bottom-most first, pre-order when recursive.
// False when the callback stopped the walk. Windows vanishing meanwhile are skipped.
bool enumWindows(EnumWindowsCallback* callback, Window parent, bool recursive);
// Reorders windows top-most first; windows not viewable from the root are left out.
void sortByStackingOrder(std::vector<Window>& windows);

// Attaches segment to the server; throws XErrorException "XShmAttach failed: ..." when refused.
void shmAttach(XShmSegmentInfo* info, const plat::SharedMemSysV& segment);
void shmDetach(XShmSegmentInfo* info);
// Throws plat::Exception when the server's shared pixmaps are not ZPixmap.
Pixmap createShmPixmap(XShmSegmentInfo* info, Drawable drawable, int width, int height, int depth);
// Null when Xlib refuses.
XImage* createShmImage(XShmSegmentInfo* info, Visual* visual, int depth, int width, int height);
// XShmGetImage of the whole image from (x, y) of drawable, every plane, waiting for the answer
// through the queue's bound (XEventDispatch.h): it is asked for at every update. Errors go to the
// handler in force; false when one came.
bool shmGetImage(XShmSegmentInfo* info, Drawable drawable, XImage* image, int x, int y);
// Copies that include child windows and raise no exposures.
GC createCopyGC(Drawable drawable);

} // namespace tx
