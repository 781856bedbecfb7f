// A walk of the display's windows, a slice at a time, that finds the processes behind the desktop's
// application and panel windows as the X server knows them, within bounds on what it reads.
#pragma once

#include <X11/Xlib.h>

#include <deque>
#include <map>

namespace tx {

class DesktopWalk {
public:
  class Callback {
  public:
    // A desktop window's process, as the X server knows it (any pid the window itself announces
    // is only a hint that it has one). The same pid may come more than once.
    virtual void desktopWindowPid(int pid) = 0;
    virtual ~Callback() = default;
  };

  explicit DesktopWalk(Callback* callback);
  DesktopWalk(const DesktopWalk&) = delete;
  DesktopWalk& operator=(const DesktopWalk&) = delete;

  // Starts a walk from the root; the root is listed in the first slice.
  void begin();
  // Visits the next windows; true when none is left. Unless forced, makes no round trip while
  // Xlib's queue is full.
  bool slice(bool forced);
  // Drops what the walk had left to visit.
  void end();
  // Whether the walk under way has listed the root yet.
  bool begun() const { return rootListed; }

  // A walk visits at most this many windows per slice, and stops a slice after sliceMs (a loaded
  // machine makes every round trip slower), so that the loop goes on serving the display and the
  // channel during a walk of thousands of windows.
  static constexpr int windowsPerSlice = 200;
  static constexpr int sliceMs = 10;
  // A walk meets the windows a user may see first: it visits every window whose parent is
  // mapped and viewable (from the root down, one level after the other), reads it and goes into
  // it when it is mapped too; then the windows found unmapped and what is inside them, again one
  // level after the other. Siblings come from the top of the stacking order down. So neither a
  // crowd of unmapped windows nor one of windows at the bottom of the stack comes before the
  // windows a window manager puts into its frames.
  // A walk reads at most this many windows of each client (told by the window id); it still
  // lists the client's further windows after the mapped ones, reading nothing of them, so that
  // the windows of other clients placed inside them are weighed.
  int windowsPerClient = 10000;
  // A walk ends after visiting this many windows, read or not, far above real desktops: the
  // bound on its cost.
  int windowsPerWalk = 50000;
  // The walk ended at windowsPerWalk, without seeing the whole display: any client can put the
  // desktop's windows where such a walk does not go.
  bool cutShort = false;
  // Windows visited by the walk under way, or by the last one, read or not.
  int windowsSeen = 0;
  // Of those, the windows read, by client (the bits of a window id outside the server's resource
  // mask); a client past its share has windowsPerClient + 1.
  std::map<XID, int> clientWindows;

private:
  // Reads one window's pid and type, and tells the callback of a desktop window's process.
  void window(Window w);
  // One window of either queue; whether it cost a round trip.
  bool step();
  // Whether the walk may read another window of the client that made w (counting it).
  bool withinShare(Window w);
  void listInto(Window w, bool viewable);

  Callback* callback;
  bool rootListed = false;
  // Windows whose parent is viewable, not yet visited.
  std::deque<Window> walkQueue;
  // Windows found unmapped (already read) or left by a client past its share, and what is
  // inside them (not yet read).
  struct Hidden {
    Window window;
    bool seen;
  };
  std::deque<Hidden> hiddenQueue;
};

// Whether the server names the process behind each client (X-Resource 1.2 or later). Decided
// once per process.
bool serverKnowsClientPids();

} // namespace tx
