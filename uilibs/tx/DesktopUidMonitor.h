// Finds the user who owns the desktop on the display, for an agent running as root, and reports
// every change. A declaration on the root window ("QIV_DESKTOP_UID") comes first; otherwise the
// desktop's application and panel windows vote for the users running them. Clients can write
// any property, so both are checked against what the X server itself knows of its clients.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include "base/plat/String.h"
#include "base/plat/Timer.h"
#include "uilibs/tx/XEventDispatch.h"

namespace tx {

class DesktopUidMonitor : public plat::Timer::Callback,
                          public EnumWindowsCallback,
                          public TXEventHandler {
public:
  class Callback {
  public:
    // uid may be -1 (no owner found). xauthFile may be read meanwhile.
    virtual void desktopUidChanged(int uid) = 0;
    virtual ~Callback() = default;
  };

  // Watches changes of the root properties that name a session; the first check runs in the
  // next turn of the loop.
  explicit DesktopUidMonitor(Callback* callback);
  ~DesktopUidMonitor() override;
  DesktopUidMonitor(const DesktopUidMonitor&) = delete;
  DesktopUidMonitor& operator=(const DesktopUidMonitor&) = delete;

  // Runs up to count checks while the result stays the same, spaced as the walks of a session
  // change are (a check under way takes the count).
  void recheck(int count);

  // The owner now: the declared uid when a client of the X server runs as that user, else the
  // winner of the vote; after a walk cut short (below) without such a declaration, the standing
  // verdict when the walk saw a desktop window of that user, else nobody. Sets xauthFile.
  // Finishes a check under way at once, and returns its result.
  int getDesktopUid();

  bool timerExpired(plat::Timer* timer) override;
  bool window(Window w) override;
  bool handleEvent(XEvent* event) override;

  // A walk of the display visits at most this many windows per turn of the loop, and stops a
  // turn's share after sliceMs (a loaded machine makes every round trip slower), so that the
  // loop goes on serving the display and the channel during a walk of thousands of windows.
  static constexpr int windowsPerSlice = 200;
  static constexpr int sliceMs = 10;
  // A walk visits the windows nearest the root first (every top-level window, then their
  // children, and so on), siblings from the top of the stacking order down: the windows a user
  // sees and a window manager's frames come before the contents of any one client's crowd.
  // It reads at most this many windows of each client (told by the window id); it still lists
  // the client's further windows, reading nothing of them, so that the windows of other clients
  // placed inside them are weighed.
  int windowsPerClient = 10000;
  // A walk ends after visiting this many windows, read or not, far above real desktops: the
  // bound on its cost.
  int windowsPerWalk = 50000;
  // The walk ended at windowsPerWalk, without seeing the whole display: any client can put the
  // desktop's windows where such a walk does not go, so its count of votes decides nothing. What
  // it did see is still a fact: a declared user whose desktop window it found is the owner, and
  // the standing verdict stays while it found a desktop window of that user.
  bool cutShort = false;

  Callback* callback;
  plat::Timer checkTimer{this};
  // Takes a walk under way on to its next slice, in the next turn of the loop.
  plat::Timer walkTimer{this};
  // Process ids of the windows of the last vote, as the X server knows them.
  std::set<int> windowPids;
  int retries = 0;
  int desktopUid = -1;
  // Set once checks have found no owner: walks are then spaced out further.
  bool backingOff = false;
  // When the last walk ended.
  int64_t lastWalkMs = 0;
  // The monitor's own time in the walk under way, or in the last one (microseconds): a walk that
  // a session change asks for waits twenty times as long after the last one.
  int64_t walkCostUs = 0;
  // "QIV_DESKTOP_UID" as last read, -1 when absent: a change to another value is weighed within
  // a second; a rewrite of the same value only asks for a walk, as a session change does.
  int declaredUid = -1;
  // Walks of the display so far.
  unsigned walks = 0;
  // A walk is under way: windows still to visit, next first.
  bool walking = false;
  std::deque<Window> walkQueue;
  // Windows visited by the walk under way, or by the last one, read or not.
  int windowsSeen = 0;
  // Of those, the windows read, by client (the bits of a window id outside the server's resource
  // mask); a client past its share has windowsPerClient + 1.
  std::map<XID, int> clientWindows;
  // Changes seen during a walk are taken as if they came right after it: the walk may have
  // passed them, and never does a second walk run beside the first.
  bool changedDuringWalk = false;
  bool declaredDuringWalk = false;
  // The declaration changed, or the walk found a desktop process, since the walk's last turn:
  // when the declaration names a user whose desktop process the walk has found, that is the
  // verdict, and the rest of the walk is not needed.
  bool declarationToWeigh = false;
  // The XAUTHORITY file of the winner's desktop processes when they agree on one and
  // xauthFileBelongsTo holds for it; null otherwise, and when the owner was declared. A walk cut
  // short that keeps the standing verdict leaves it as it was.
  plat::String xauthFile;

private:
  // A change of the declaration to a new value is weighed within a second.
  void armChecks(bool newDeclaration);
  // How long from now the next walk that a session change asks for waits.
  int walkDelayMs() const;
  // Whether "QIV_DESKTOP_UID" now holds another value than when last read.
  bool declarationChanged();
  void beginWalk();
  // beganUs: when the walk's last step began; the step's time counts in walkCostUs.
  void finishWalk(int64_t beganUs);
  // Visits the next windows of the walk; true when none is left.
  bool walkSlice();
  // The declared owner when the windows visited so far show a desktop process of that user;
  // then the walk is over, else -1.
  int declaredOwnerSeen();
  // Weighs what the walk found and ends it.
  int endWalk();
  int verdict();
  // The verdict of a check whose walk is over.
  void checkDone(int uid);
};

// "QIV_DESKTOP_UID" (CARDINAL, format 32, one item), interned once.
Atom desktopUidAtom();
void writeDesktopUidProperty(unsigned uid);
// -1 when absent or not a format-32 CARDINAL.
int readDesktopUidProperty();

// Whether the absolute path names a regular file with a single link that belongs to uid, reached
// through links of root only (os::openByWalk). The path comes from another user's process, who
// may swap any folder on it meanwhile: the file is only looked at, never opened (opening a FIFO
// releases its writer, opening a device may act on it).
bool xauthFileBelongsTo(const char* path, int uid);

} // namespace tx
