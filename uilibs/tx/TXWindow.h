// A window of the process: the map from X window ids to these objects that the event dispatch
// uses, a handler list per window, pointer and keyboard grabs and the modal window. The agent's
// windows are hidden 1x1 receivers of events.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <list>
#include <map>
#include <vector>

#include "base/plat/NonCopyable.h"

namespace tx {

class TXEventHandler;
class TXWindow;

// Asked to act on the window manager's request to close a window.
class TXDeleteWindowCallback {
public:
  virtual void deleteWindow(TXWindow* window) = 0;
  virtual ~TXDeleteWindowCallback() = default;
};

class TXWindow : plat::NonCopyable {
public:
  // With createNow, makes the X window at once: a child of parent (mapped) or of the root
  // (unmapped), of the toolkit's background and colormap.
  TXWindow(int width, int height, TXWindow* parent, int borderWidth, bool overrideRedirect,
           bool createNow);
  // Releases its grabs, leaves the window map and the modal list, destroys the X window.
  virtual ~TXWindow();

  // Makes the X window; only once per object.
  void createWindow(TXWindow* parent, int borderWidth, unsigned long background,
                    Colormap colormap, int depth, Visual* visual);

  // Removes every entry of handler; then, with add, appends it. Newest handlers are offered
  // events first, and one that consumes an event hides it from the older ones.
  void addEventHandler(TXEventHandler* handler, bool add);
  // The window's part of the event dispatch.
  void handleEvent(XEvent* event);

  // Asks for (or, with both false, gives up) the grabs; only the newest mapped requester
  // actually holds each grab.
  void setGrab(bool grabPointer, bool grabKeyboard, Cursor cursor, bool keyboardOwnerEvents);

  void map();
  // Also withdraws a toplevel window from the window manager.
  void unmap();
  // Makes this the modal window, which alone gets pointer and key events.
  void makeModal();

  Window win() const { return win_; }
  bool isMapped() const { return mapped; }
  int width() const { return width_; }
  int height() const { return height_; }

protected:
  // Told after the changes they name; the base does nothing.
  virtual void resized() {}
  virtual void configure() {}
  virtual void mapStateChanged() {}
  virtual void focusChanged() {}
  virtual void takeFocus(Time) {}

  Window win_ = 0;
  int width_;
  int height_;
  std::vector<TXEventHandler*> handlers;
  std::vector<TXEventHandler*> handlerDispatch;  // not yet offered the event in progress
  TXDeleteWindowCallback* deleteWindowCallback = nullptr;
  long eventMask = 0;
  XSizeHints sizeHints{};
  bool toplevel = false;
  bool mapped = false;
  bool hasFocus = false;
  bool overrideRedirect;
  bool fixedSize = false;
  Window transientFor = 0;

public:
  bool grabPointer = false;
  bool grabKeyboard = false;
  bool keyboardOwnerEvents = false;
  Cursor grabCursor = None;
};

extern std::map<Window, TXWindow*> windowMap;
// Windows that hold or ask for a grab, oldest first.
extern std::list<TXWindow*> grabWindows;
// The last entry is the modal window.
extern std::vector<TXWindow*> modalWindows;

// The newest mapped window asking for the pointer (keyboard) grab; null when none.
TXWindow* pointerGrabWindow();
TXWindow* keyboardGrabWindow();

// A property change on the root that a starting window manager or desktop makes.
bool isSessionPropertyChange(const XEvent& event);

} // namespace tx
