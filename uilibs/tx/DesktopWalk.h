// A walk of the display's windows, a slice at a time, that finds the processes behind the desktop's
// application and panel windows as the X server knows them, within bounds on what it reads.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <xcb/xcb.h>

#include <deque>
#include <map>
#include <vector>

struct xcb_connection_t;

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
  ~DesktopWalk();
  DesktopWalk(const DesktopWalk&) = delete;
  DesktopWalk& operator=(const DesktopWalk&) = delete;

  // Starts a walk from the root, on a connection of its own; the root is listed in the first
  // slice.
  void begin();
  // Visits the next windows; true when none is left. Unless forced, makes no round trip while
  // Xlib's queue is full.
  bool slice(bool forced);
  // Drops what the walk had left to visit, and closes its connection.
  void end();
  // Whether the walk under way has listed the root yet.
  bool begun() const { return rootListed; }
  // Whether the walk under way reads the windows over a connection of its own.
  bool ownConnection() const { return own != nullptr; }

  // The walk's requests go out together, those of up to this many windows, and their replies are
  // collected after: one round trip for many windows. On a connection of its own, which selects
  // no events, so that its round trips take nothing into Xlib's queue; when that connection
  // cannot be had, over the event connection, one window at a time.
  static constexpr int windowsPerBatch = 512;
  // A walk visits at most this many windows per slice, and stops a slice after sliceMs (a loaded
  // machine makes every round trip slower), so that the loop goes on serving the display and the
  // channel during a walk of thousands of windows.
  static constexpr int windowsPerSlice = 512;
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
  // One window taken from a queue into a batch, and what its replies said.
  struct Visit {
    Visit(Window window_, bool read_, bool underViewable_)
        : window(window_), read(read_), underViewable(underViewable_) {}
    Window window;
    // Its pid and type are asked for (it is within its client's share).
    bool read;
    // Taken from the queue of windows whose parent is viewable.
    bool underViewable;
    unsigned announced = 0;
    bool desktopType = true;
    bool viewable = false;
    std::vector<Window> children;
  };

  // Takes the next windows into batch, at most limit of them read; false when the walk has
  // reached windowsPerWalk.
  bool takeBatch(std::vector<Visit>& batch, int limit);
  // Sends the batch's requests and collects their replies; over the event connection when the
  // walk's own has broken.
  void fetch(std::vector<Visit>& batch);
  void fetchOver(xcb_connection_t* c, std::vector<Visit>& batch);
  // Tells the callback of the batch's desktop windows' processes.
  void weigh(const std::vector<Visit>& batch);
  // The processes behind the clients that made windows, as the X server knows them, for the
  // clients not asked about yet in this walk.
  void askClientPids(const std::vector<Window>& windows);
  // The same asked over c, one request for them all.
  void askClientPidsOver(xcb_connection_t* c, const std::vector<XResClientIdSpec>& specs);
  // Queues what the batch found inside its windows, in the order of the batch.
  void queue(std::vector<Visit>& batch);
  // Whether the walk may read another window of the client that made w (counting it).
  bool withinShare(Window w);
  XID clientOf(Window w) const;
  xcb_connection_t* connection() const;
  void openConnection();
  void closeConnection();

  Callback* callback;
  // The walk's own connection, null between walks and when it could not be opened or broke (then
  // the event connection's).
  xcb_connection_t* own = nullptr;
  bool openFailureLogged = false;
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
  // The process of each client asked about in this walk, -1 when the server does not know it.
  // Kept for one walk only: the server hands a departed client's ids to the next client.
  std::map<XID, int> clientPids;
};

// Whether the server names the process behind each client (X-Resource 1.2 or later). Decided
// once per process.
bool serverKnowsClientPids();

// The reply to a request sent on c; null when it failed. The events that come before it never
// pile up in XCB's list meanwhile (the flood of one client can bring millions): on a connection
// of the agent's own, which selects none, they are dropped as they are read; on the event
// connection they go through the queue's bound.
void* replyOf(xcb_connection_t* c, unsigned int sequence);

} // namespace tx
