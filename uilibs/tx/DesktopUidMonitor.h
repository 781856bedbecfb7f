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

#include "base/os/unix/ProcessInfo.h"
#include "base/plat/String.h"
#include "base/plat/Timer.h"
#include "uilibs/tx/DesktopWalk.h"
#include "uilibs/tx/XEventDispatch.h"

namespace tx {

class DesktopUidMonitor : public plat::Timer::Callback,
                          public DesktopWalk::Callback,
                          public TXEventHandler {
public:
  class Callback {
  public:
    // uid may be -1 (no owner found). xauthFile may be read meanwhile.
    virtual void desktopUidChanged(int uid) = 0;
    virtual ~Callback() = default;
  };

  // Watches the root window for signs that the owner may have changed; the first check runs in
  // the next turn of the loop.
  explicit DesktopUidMonitor(Callback* callback);
  ~DesktopUidMonitor() override;
  DesktopUidMonitor(const DesktopUidMonitor&) = delete;
  DesktopUidMonitor& operator=(const DesktopUidMonitor&) = delete;

  // Runs up to count checks while the result stays the same, spaced as after any sign (a check
  // under way takes the count).
  void recheck(int count);

  // The owner now: the declared uid when a client of the X server runs as that user, else the
  // winner of the vote; after a walk cut short (below) without such a declaration, the standing
  // verdict when every desktop window the walk saw is of that user, else nobody. Sets xauthFile.
  // Finishes a check under way at once, and returns its result. Reads the declaration anew, and
  // makes its round trips whatever Xlib's queue holds.
  int getDesktopUid();

  bool timerExpired(plat::Timer* timer) override;
  void desktopWindowPid(int pid) override;
  // A few comparisons: whatever the rate of root events, what they may ask for runs from timers.
  bool handleEvent(XEvent* event) override;

  // Walks take at most this share of the time, in their own CPU time over the last budgetSpanMs:
  // whatever the clients do (rewrite root properties all the time, fill the display with
  // windows), and whatever asks for the walks. A walk begins when it fits beside the walks of
  // the span, its cost taken to be the last walk's; else it waits until it fits.
  static constexpr int budgetPercent = 5;
  static constexpr int budgetSpanMs = 60000;
  // A walk of the display is spread over turns of the loop, a slice per turn, within its
  // bounds. A walk cut short (DesktopWalk::cutShort) has not seen the whole display: any client
  // can put the desktop's windows where such a walk does not go, so its count of votes decides
  // nothing. What it did see is still a fact: a declared user whose desktop window it found is
  // the owner, and the standing verdict stays while every desktop window it found is of that
  // user.
  DesktopWalk walk{this};
  // The connection of the monitor's own round trips (the declaration, the root's children): the X
  // server holds no backlog for it, so its answers do not wait behind a flood of events for the
  // agent that the agent cannot keep pace with (on a loaded machine, say), as the event
  // connection's would. It selects no events. Opened at the first look, again after it broke;
  // the event connection stands in when it cannot be had.
  xcb_connection_t* aside = nullptr;
  xcb_connection_t* lookConnection();
  // What the X server sends every client anyway (a keyboard mapping change, for one) is dropped
  // as it is read, a few kilobytes at a time: at each look, and once a second between looks, so
  // that the X server holds little for that connection.
  void dropAsideEvents();
  // Whether a look waits for a later turn: only over the event connection (gate's rule).
  bool lookDeferred(RoundTripGate& gate);

  Callback* callback;
  plat::Timer checkTimer{this};
  // Takes a walk under way on to its next slice, in the next turn of the loop.
  plat::Timer walkTimer{this};
  // Reads the declaration once, in the turn of the loop in which changes of it were reported.
  plat::Timer declarationTimer{this};
  // Round trips over the event connection (without connections of the monitor's own) wait for a
  // full queue to drain, a second at a time: the declaration's read, the walk's slices, the look
  // at the root's children.
  RoundTripGate declarationGate, walkGate, childrenGate;
  // Looks once a second for signs that cost nothing per window event: whether a desktop process
  // of the reported user still runs, or while nobody is reported, whether the number of the
  // root's children changed.
  plat::Timer ownerTimer{this};
  // Process ids of the windows of the last vote, as the X server knows them.
  std::set<int> windowPids;
  // What /proc told of each of windowPids when a window of the walk first named it: read once
  // per walk, however often the walk weighs a declaration. Ordered by pid, as /proc lists them.
  struct DesktopProcess {
    long long start;
    os::ProcessInfo info;
  };
  std::map<int, DesktopProcess> desktopProcesses;
  // Processes whose files in /proc the monitor has read so far.
  unsigned processReads = 0;
  // The root's children at the last look or walk; -1 before the first.
  int rootChildren = -1;
  int retries = 0;
  int desktopUid = -1;
  // The monitor's own CPU time in the walk under way, or in the last one (microseconds).
  int64_t walkCostUs = 0;
  // The walks of the last budgetSpanMs: when each ended (steady clock, ms) and its cost (us).
  struct WalkCost {
    int64_t endMs;
    int64_t costUs;
  };
  std::deque<WalkCost> walkCosts;
  // "QIV_DESKTOP_UID" as last read, -1 when absent: read when a walk begins and once in each
  // turn of the loop in which it was changed; a new value is a sign.
  int declaredUid = -1;
  // Walks of the display so far.
  unsigned walks = 0;
  // A walk is under way.
  bool walking = false;
  // Signs seen during a walk are taken as if they came right after it: the walk may have passed
  // them, and never does a second walk run beside the first.
  bool changedDuringWalk = false;
  // The declaration changed, or the walk found a desktop process, since the walk's last turn:
  // when the declaration names a user whose desktop process the walk has found, that is the
  // verdict, and the rest of the walk is not needed.
  bool declarationToWeigh = false;
  // The reported user's desktop processes that the last walk found, by pid and start time: once
  // none of them runs, the owner may have changed.
  std::vector<std::pair<int, long long>> ownerProcesses;
  // The desktop processes of the last verdict's user.
  std::vector<int> verdictPids;
  // The XAUTHORITY file of the winner's desktop processes when they agree on one and
  // xauthFileBelongsTo holds for it; null otherwise, and when the owner was declared. A walk cut
  // short that keeps the standing verdict leaves it as it was.
  plat::String xauthFile;

private:
  // The look of ownerTimer while nobody is reported; a round trip.
  void countRootChildren();
  // Reads the process that a window of the walk names, once per walk.
  void readDesktopProcess(int pid);
  // Reports uid, as the callback's last call: it may end the monitor.
  void report(int uid);
  // Something that may change the owner: a series of checks follows.
  void ownerMayHaveChanged();
  // Arms the next check of a series: a second from now, or when the walk fits in the budget.
  void scheduleCheck();
  // How long from now until the next walk fits in the budget.
  int budgetWaitMs();
  void readDeclaration();
  // Whether one of ownerProcesses still runs.
  bool ownerRuns();
  // Takes ownerProcesses from verdictPids once a verdict is reported or confirmed.
  void watchOwner();
  void beginWalk();
  // beganUs: the monitor's CPU time when the walk's last step began.
  void finishWalk(int64_t beganUs);
  // Visits the next windows of the walk; true when none is left. Unless forced, a walk without a
  // connection of its own makes no round trip while Xlib's queue is full, a second at a time.
  bool walkSlice(bool forced);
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
// Sets the declaration on the root; done at the X server on return (an error scope's end waits for
// it), as the monitor reads it over a connection of its own.
void writeDesktopUidProperty(unsigned uid);
// -1 when absent or not a format-32 CARDINAL.
int readDesktopUidProperty();

// Whether the absolute path names a regular file with a single link that belongs to uid, reached
// through links of root only (os::openByWalk). The path comes from another user's process, who
// may swap any folder on it meanwhile: the file is only looked at, never opened (opening a FIFO
// releases its writer, opening a device may act on it).
bool xauthFileBelongsTo(const char* path, int uid);

} // namespace tx
