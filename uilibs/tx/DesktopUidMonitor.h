// Finds the user who owns the desktop on the display, for an agent running as root, and reports
// every change. A declaration on the root window ("QIV_DESKTOP_UID") comes first; otherwise the
// desktop's application and panel windows vote for the users running them. Clients can write
// any property, so both are checked against what the X server itself knows of its clients.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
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

  // Runs up to count checks one second apart (a minute apart after a walk cut short) while the
  // result stays the same (a check under way takes the count).
  void recheck(int count);

  // The owner now: the declared uid when a client of the X server runs as that user, else the
  // winner of the vote; after a walk cut short (below) without such a declaration, the standing
  // verdict. Sets xauthFile. Finishes a check under way at once, and returns its result.
  int getDesktopUid();

  bool timerExpired(plat::Timer* timer) override;
  bool window(Window w) override;
  bool handleEvent(XEvent* event) override;

  // A walk of the display visits at most this many windows per turn of the loop, and stops a
  // turn's share after sliceMs (a loaded machine makes every round trip slower), so that the
  // loop goes on serving the display and the channel during a walk of thousands of windows.
  static constexpr int windowsPerSlice = 200;
  static constexpr int sliceMs = 10;
  // A walk visits at most this many windows of each client (told by the window id), and passes
  // over the client's further windows with all below them (listing those would cost a round trip
  // each): one client, however many windows it makes or keeps adding where the walk has yet to
  // go, leaves every other client's windows weighed, but for any placed inside its own.
  int windowsPerClient = 10000;
  // A walk ends after this many windows, far above real desktops: the bound on its cost when many
  // clients each fill their own share.
  int windowsPerWalk = 50000;
  // A walk that passed over windows or ended at the bound has not seen the whole display: any
  // client can put the desktop's windows where such a walk does not go, so its count of votes
  // decides nothing. What it did see is still a fact: a declared user whose desktop process it
  // found is the owner.
  bool cutShort = false;

  Callback* callback;
  plat::Timer checkTimer{this};
  // Takes a walk under way on to its next slice, in the next turn of the loop.
  plat::Timer walkTimer{this};
  // Process ids of the windows of the last vote, as the X server knows them.
  std::set<int> windowPids;
  int retries = 0;
  int desktopUid = -1;
  // Set once checks have found no owner: walks are then spaced out.
  bool backingOff = false;
  // When the last walk ended.
  int64_t lastWalkMs = 0;
  // The checks armed were asked for by a change of the declaration: they run a second apart
  // whatever the walks cost.
  bool declarationChecks = false;
  // Walks of the display so far.
  unsigned walks = 0;
  // A walk is under way: windows still to visit, last visited first (its pre-order).
  bool walking = false;
  std::vector<Window> walkStack;
  // Windows visited by the walk under way, or by the last one.
  int windowsSeen = 0;
  // Of those, by client (the bits of a window id outside the server's resource mask); a client
  // past its share has windowsPerClient + 1.
  std::map<XID, int> clientWindows;
  // Changes seen during a walk are taken as if they came right after it: the walk may have
  // passed them, and never does a second walk run beside the first.
  bool changedDuringWalk = false;
  bool declaredDuringWalk = false;
  // The declaration changed since the walk's last turn: when it names a user whose desktop
  // process the walk has already found, that is the verdict, and the rest of the walk is not
  // needed.
  bool declarationToWeigh = false;
  // The XAUTHORITY file of the winner's desktop processes when they agree on one and
  // xauthFileBelongsTo holds for it; null otherwise, and when the owner was declared. A walk cut
  // short leaves it as it was.
  plat::String xauthFile;

private:
  void armChecks(bool declaration);
  // How long after the last walk one that a session change asks for waits; 0 when it need not.
  int walkGapMs() const;
  void beginWalk();
  void finishWalk();
  // Visits the next windows of the walk; true when none is left.
  bool walkSlice();
  // The declared owner when the windows visited so far show a desktop process of that user;
  // then the walk is over, else -1.
  int declaredOwnerSeen();
  // Weighs what the walk found; the walk is over.
  int endWalk();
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
