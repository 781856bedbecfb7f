// A window of the process: the map from X window ids to these objects that the event dispatch
// uses, a handler list per window, pointer and keyboard grabs and the modal window, and the
// selections it owns and converts. The agent's windows are hidden 1x1 receivers of events.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <list>
#include <map>
#include <vector>

#include "base/plat/MBuf.h"
#include "base/plat/NonCopyable.h"
#include "base/rfb/Rect.h"

namespace tx {

class TXEventHandler;
class TXWindow;
struct WindowProperty;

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

  // Window-manager helpers (ICCCM and EWMH); the agent's hidden windows use none of them.

  // Makes a managed top-level window: WM properties, class (null: "<company>-<application>"),
  // name, WM_PROTOCOLS (WM_DELETE_WINDOW only with a callback), _NET_WM_PID.
  void setupToplevel(const char* name, TXDeleteWindowCallback* callback = nullptr,
                     const char* className = nullptr);
  // The UTF-8 name as WM_NAME (Latin-1), icon name and their _NET_ forms.
  void setName(const char* name);
  // 0 for either clears the hint.
  void setMaxSize(int w, int h);
  void setMinSize(int w, int h);
  void setFixedSize(bool on);
  void setPosition(int x, int y, bool move);
  void centreOnScreen();
  void setTransientFor(Window w);
  void setOverrideRedirect(bool on);
  void raiseAndActivate();
  void setInputFocus(Time time);
  void setUrgent(bool on);
  void addEventMask(long mask);
  void removeEventMask(long mask);
  void iconify();
  void deiconify();
  // Sizes below 1 become 1; a fixed-size window stays fixed at the new size.
  void resize(int w, int h);
  // An X geometry text ("WxH+X+Y", any part optional), defaulting to defaultRect.
  void setGeometry(const char* geometry, rfb::Rect defaultRect);
  void setBorderWidth(int w);
  void setInitialState(bool iconic);
  void setInputHint(bool input);
  // Fills the face and draws light top-left and dark bottom-right edges with cut corners.
  void drawBevel(GC gc, int x, int y, int w, int h, int bevel, unsigned long face,
                 unsigned long light, unsigned long dark);
  // A _NET_WM_STATE request (while mapped).
  void setWMState(int action, Atom first, Atom second);
  void setMotifHints(const long hints[5]);

  // Selections (text is UTF-8 inside the process; UTF8_STRING or Latin-1 STRING on the X side).

  // Makes the text (null: none) this window's selection data and cut buffer 0, then takes
  // PRIMARY and CLIPBOARD at time.
  void acquireSelections(int len, const char* text, Time time);
  // Takes the selection; nothing is recorded when another client won it meanwhile.
  void ownSelection(Atom selection, Time time);
  bool ownsSelection(Atom selection) const { return ownedSelections.count(selection) != 0; }
  // Stores len bytes of text (null: frees the data).
  void setSelectionData(int len, const char* text);
  // The stored text, NUL-terminated (null when none), and its length in bytes.
  const char* selectionText() const { return selectionData.data; }
  int selectionTextLength() const { return selectionData.length > 0 ? selectionData.length - 1 : 0; }
  // Cut buffer 0 gets the Latin-1 form of the text, every byte of it.
  void storeCutBuffer(int len, const char* utf8);
  // Writes len bytes of UTF-8 text into the requestor's property as target (STRING or
  // UTF8_STRING); false, and nothing written, for other targets or a text too long for one
  // property. Called while a request is answered, inside the error scope of the turn's answers
  // (the requestor may be gone).
  bool writeSelectionProperty(Window requestor, Atom property, Atom target, int len,
                              const char* data);
  // Reads the converted selection that event reports and passes it to selectionNotify, when the
  // window takes the event (acceptSelectionNotify).
  void handleSelectionNotify(XSelectionEvent* event);
  // Waits up to timeoutMs for an event of that type for this window, leaving others queued.
  bool waitForEvent(int eventType, int timeoutMs, XEvent* out);
  // Converts the selection into the selection data and waits up to timeoutMs for the answer.
  bool convertSelectionSync(Atom selection, Atom target, int timeoutMs);

  Window win() const { return win_; }
  bool isMapped() const { return mapped; }
  int width() const { return width_; }
  int height() const { return height_; }

private:
  // The selection work that waits for the next turn of the loop (TXSelection.cpp).
  class SelectionWork;
  static SelectionWork& selectionWork();

  // Holds the request for the next turn, which answers it or refuses it.
  void handleSelectionRequest(const XSelectionRequestEvent& request);
  void answerSelectionRequest(const XSelectionRequestEvent& request);
  // A new chunk of a refused INCR transfer makes its read due in the next turn.
  void drainIncr(const XPropertyEvent& event);
  void readIncrChunk();
  // Drains the INCR transfer in that property from now on (0: none).
  void drainIncrFrom(Atom property);
  // Erases the selection's entry of selectionOwners when it names this window.
  void forgetSelection(Atom selection);

protected:
  // Told after the changes they name; the base does nothing.
  virtual void resized() {}
  virtual void configure() {}
  virtual void mapStateChanged() {}
  virtual void focusChanged() {}
  virtual void takeFocus(Time) {}
  // Whether a SelectionNotify is taken: one that is not is dropped, its property unread. The base
  // takes every one.
  virtual bool acceptSelectionNotify(const XSelectionEvent&) { return true; }
  // A converted selection arrived (data holds the property read, ok false when there is none);
  // the base stores its text as the selection data.
  virtual void selectionNotify(XSelectionEvent* event, WindowProperty* data);
  // Writes the selection data as target into the requestor's property; false when there is none.
  virtual bool selectionRequest(Window requestor, Atom selection, Atom property, Atom target);
  // Another client took a selection this window owned; the base does nothing.
  virtual void selectionLost(Atom) {}
  // Told first when the window takes the selections for text of its own; the base does nothing.
  virtual void acquiringSelections() {}

  Window win_ = 0;
  int width_;
  int height_;
  std::vector<TXEventHandler*> handlers;
  std::vector<TXEventHandler*> handlerDispatch;  // not yet offered the event in progress
  TXDeleteWindowCallback* deleteWindowCallback = nullptr;
  long eventMask = 0;
  XSizeHints sizeHints{};
  std::map<Atom, Time> ownedSelections;  // and the time each was taken
  bool toplevel = false;
  bool mapped = false;
  bool hasFocus = false;
  bool overrideRedirect;
  bool fixedSize = false;
  Atom incrProperty = 0;  // of a refused INCR transfer still being drained
  // The selections whose SelectionClear this window weighs (XEventDispatch.h): those it owned.
  std::vector<Atom> weighedClears;
  // While selectionNotify runs: the owner's text was too large to take (an INCR transfer or a
  // value longer than one read), and data is empty in its place.
  bool largeSelection = false;
  Window transientFor = 0;
  // The text this window serves or last received, with its NUL (length 0 when none).
  plat::MBuf<char> selectionData;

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

// The window of the process that owns each selection.
extern std::map<Atom, TXWindow*> selectionOwners;
// Selection requests that the process's windows answer in one turn of the loop, however many
// other clients send: later ones in the same turn are refused (answered with property None).
constexpr int maxSelectionAnswersPerTurn = 64;
// The text of the selection: the owning window's of this process, or else converted into window
// (waiting up to a second for each of UTF8_STRING and STRING); null when none came.
const char* getSelectionText(TXWindow* window, Atom selection);

// The newest mapped window asking for the pointer (keyboard) grab; null when none.
TXWindow* pointerGrabWindow();
TXWindow* keyboardGrabWindow();

// The root's _NET_ACTIVE_WINDOW; 0 when absent.
Window activeWindow();
// From _NET_WM_STATE, else WM_STATE; false when neither can be read.
bool getHiddenState(TXWindow* window, bool* hidden);
// The window manager's check window, when it names itself; else 0.
Window wmCheckWindow();
// A window manager runs: it has a check window or redirects the root's substructure.
bool wmRunning();
bool wmSupports(Atom atom);
// The current desktop's work area; the whole screen when the window manager names none.
rfb::Rect workArea();

// The root properties that a starting window manager or desktop sets (interned at the first call).
const std::vector<Atom>& sessionProperties();
// A change of one of them on the root.
bool isSessionPropertyChange(const XEvent& event);

} // namespace tx
