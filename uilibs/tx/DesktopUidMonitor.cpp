#include "uilibs/tx/DesktopUidMonitor.h"

#include <X11/Xatom.h>
#include <X11/extensions/XRes.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>

#include "base/os/unix/ProcessEnumerator.h"
#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
#include "base/plat/unix/rootAlone.h"
#include "uilibs/tx/ErrorCatcher.h"
#include "uilibs/tx/TXUtil.h"
#include "uilibs/tx/TXWindow.h"
#include "uilibs/tx/XDisplay.h"

// Last, for the connection setup's resource mask: it defines macros that other headers would
// take.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace tx {

namespace {

plat::LogSrc vlog("DesktopUidMonitor");

// Checks run at least this far apart once a change has been seen.
constexpr int checkIntervalMs = 1000;
constexpr int checksAfterChange = 5;
// A walk that a session change asks for waits this many times the last walk's cost after that
// walk's end: whatever the clients do (a window manager may rewrite its session properties all
// the time, a client may fill the display with windows), walks take a twenty-first of the loop's
// time at most.
constexpr int walkCostFactor = 20;
// Once checks have found nobody, walks of the whole display run at most this often, unless the
// declaration changes.
constexpr int idleWalkGapMs = 10000;

int64_t nowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t nowMs() {
  return nowUs() / 1000;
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

// Whether the server names the process behind each client (X-Resource 1.2 or later). Decided
// once per process.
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

// The process of the client that made resource, as the X server knows it; -1 when it does not
// know (a client over the network, for example).
int serverPidOf(XID resource) {
  XResClientIdSpec spec{resource, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* ids = nullptr;
  if (XResQueryClientIds(dpy, 1, &spec, &count, &ids) != Success)
    return -1;
  int pid = -1;
  for (long i = 0; i < count && pid == -1; i++)
    pid = XResGetClientPid(&ids[i]);
  XResClientIdsDestroy(count, ids);
  return pid;
}

// The user running the X server, from the credentials of our connection's far end; -1 when the
// connection is not a local socket.
int serverUid() {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(ConnectionNumber(dpy), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return -1;
  return static_cast<int>(cred.uid);
}

// One user's side of a vote.
struct VoteRecord {
  int count = 0;
  plat::String xauth;
  bool mismatch = false;
};

// What the processes behind the windows say, by real user id.
struct Votes {
  std::map<int, VoteRecord> records;
  int winner = -1;
};

// With environs, the XAUTHORITY that each process names is taken into its user's record too.
Votes countVotes(const std::set<int>& windowPids, bool environs) {
  Votes votes;
  int bestCount = 0;
  for (os::ProcessEnumerator process; process.next();) {
    if (!windowPids.count(process.pid))
      continue;
    VoteRecord& record = votes.records[process.uid];
    if (++record.count > bestCount) {
      bestCount = record.count;
      votes.winner = process.uid;
    }
    if (!environs)
      continue;
    process.readEnviron();
    auto found = process.env.find("XAUTHORITY");
    if (found == process.env.end())
      continue;
    const char* value = found->second.get();
    if (!record.xauth.get()) {
      record.xauth = value;
    } else if (strcmp(record.xauth.get(), value) != 0) {
      record.mismatch = true;
      vlog.debug("xauthFile mismatch: %s != %s", record.xauth.get(), value);
      record.xauth = value;
    }
  }
  return votes;
}

// Without the server's word on its clients, only the user running the X server is believed,
// and not when that is root, which tells nothing of the desktop's user.
bool believed(const Votes& votes, int uid) {
  if (serverKnowsClientPids())
    return votes.records.count(uid) > 0;
  return uid > 0 && uid == serverUid();
}

// The bits of a resource id that its client picks; the others name the client. The same for
// every client of the server (the connection setup's resource-id-mask).
XID resourceMask() {
  return dpy->resource_mask;
}

} // namespace

Atom desktopUidAtom() {
  static const Atom atom = internOnce("QIV_DESKTOP_UID");
  return atom;
}

void writeDesktopUidProperty(unsigned uid) {
  long value = uid;
  changeProperty(rootWindow, desktopUidAtom(), XA_CARDINAL, 32, &value, 1);
}

int readDesktopUidProperty() {
  unsigned value;
  if (!getProperty32(rootWindow, desktopUidAtom(), XA_CARDINAL, &value))
    return -1;
  return static_cast<int>(value);
}

bool xauthFileBelongsTo(const char* path, int uid) {
  if (!path || path[0] != '/' || uid < 0)
    return false;
  int fd;
  try {
    fd = os::openByWalk(path, os::WalkFolders::any);
  } catch (const plat::Exception& e) {
    vlog.debug("%s", e.message);
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == static_cast<uid_t>(uid) &&
            st.st_nlink == 1;
  close(fd);
  return ok;
}

DesktopUidMonitor::DesktopUidMonitor(Callback* callback_) : callback(callback_) {
  vlog.info("Starting desktop uid monitor");
  selectRootEvents(this, true, PropertyChangeMask);
  declaredUid = readDesktopUidProperty();
  checkTimer.start(0);
}

DesktopUidMonitor::~DesktopUidMonitor() {
  selectRootEvents(this, false, 0);
}

void DesktopUidMonitor::recheck(int count) {
  retries = count;
  if (!checkTimer.manager && !walking)
    checkTimer.start(walkDelayMs());
}

bool DesktopUidMonitor::handleEvent(XEvent* event) {
  // Every event reported for the root reaches us, damage reports of every drawing among them:
  // only a change of a property that names a session, or of the declaration, can change the
  // owner. A walk of the display costs round trips per window and reads of /proc.
  bool declaration = event->type == PropertyNotify && event->xproperty.window == rootWindow &&
                     event->xproperty.atom == desktopUidAtom();
  if (!declaration && !isSessionPropertyChange(*event))
    return false;
  bool newDeclaration = declaration && declarationChanged();
  if (walking) {
    changedDuringWalk = true;
    declaredDuringWalk = declaredDuringWalk || newDeclaration;
    declarationToWeigh = declarationToWeigh || newDeclaration;
    return false;
  }
  armChecks(newDeclaration);
  return false;
}

bool DesktopUidMonitor::declarationChanged() {
  int declared = readDesktopUidProperty();
  bool changed = declared != declaredUid;
  declaredUid = declared;
  return changed;
}

int DesktopUidMonitor::walkDelayMs() const {
  int64_t gap =
      std::max<int64_t>(walkCostUs * walkCostFactor / 1000, backingOff ? idleWalkGapMs : 0);
  return static_cast<int>(std::max<int64_t>(checkIntervalMs, lastWalkMs + gap - nowMs()));
}

void DesktopUidMonitor::armChecks(bool newDeclaration) {
  if (newDeclaration)
    backingOff = false;
  // Once checks have found nobody, a change asks for one walk; otherwise for a series.
  retries = backingOff ? 1 : checksAfterChange;
  int delay = newDeclaration ? checkIntervalMs : walkDelayMs();
  // Changes that come while a check waits are taken by that check; a new declaration does not
  // wait for a spaced-out one.
  if (!checkTimer.manager || (newDeclaration && checkTimer.remaining() > int64_t(delay) * 10000))
    checkTimer.start(delay);
}

bool DesktopUidMonitor::timerExpired(plat::Timer* timer) {
  if (timer == &checkTimer) {
    beginWalk();
  } else if (declarationToWeigh) {
    int declared = declaredOwnerSeen();
    if (declared != -1) {
      checkDone(declared);
      return false;
    }
  }
  if (!walkSlice()) {
    walkTimer.start(0);
    return false;
  }
  checkDone(endWalk());
  return false;
}

void DesktopUidMonitor::checkDone(int uid) {
  bool report = !(retries > 0 && uid == desktopUid);
  if (!report) {
    if (--retries > 0) {
      // Spaced by the walk's cost, also after the first check, which ran at once.
      checkTimer.start(walkDelayMs());
    } else {
      backingOff = uid == -1;
    }
  } else {
    vlog.info("Desktop user is %d", uid);
    desktopUid = uid;
    backingOff = uid == -1;
  }
  if (changedDuringWalk) {
    bool newDeclaration = declaredDuringWalk;
    changedDuringWalk = declaredDuringWalk = false;
    armChecks(newDeclaration);
  }
  // Last: the callback may do anything, even end the monitor.
  if (report)
    callback->desktopUidChanged(uid);
}

bool DesktopUidMonitor::window(Window w) {
  // The pid first: most windows have none, and then one round trip is enough.
  unsigned announced;
  if (!getProperty32(w, atom_NET_WM_PID(), XA_CARDINAL, &announced) || announced == 0)
    return true;
  unsigned type;
  if (getProperty32(w, atomWindowType(), XA_ATOM, &type) && type != atomTypeNormal() &&
      type != atomTypeDock())
    return true;
  // Any client can write any pid there; the server's own record of the window's maker counts.
  // (Asked at every walk, never kept: the server hands a departed client's block of ids to the
  // next client, so the same window id may belong to another process at the next walk.)
  int pid = serverKnowsClientPids() ? serverPidOf(w) : static_cast<int>(announced);
  // Any client may write any property on our own windows too, and the server rightly names us
  // (root) as their maker: they never count for anyone.
  if (pid == getpid())
    return true;
  if (pid > 0)
    windowPids.insert(pid);
  return true;
}

int DesktopUidMonitor::getDesktopUid() {
  bool forCheck = walking;
  if (!walking)
    beginWalk();
  walkTimer.stop();
  while (!walkSlice()) {
  }
  int uid = endWalk();
  if (forCheck)
    checkDone(uid);
  return uid;
}

void DesktopUidMonitor::beginWalk() {
  int64_t began = nowUs();
  windowPids.clear();
  walks++;
  walking = true;
  cutShort = false;
  windowsSeen = 0;
  clientWindows.clear();
  declarationToWeigh = false;
  walkQueue.clear();
  ErrorCatcher catcher(100);
  std::vector<Window> topLevel = childWindows(rootWindow);
  walkQueue.insert(walkQueue.end(), topLevel.rbegin(), topLevel.rend());
  walkCostUs = nowUs() - began;
}

bool DesktopUidMonitor::walkSlice() {
  int64_t began = nowUs();
  // Windows that vanish meanwhile only miss the vote.
  ErrorCatcher catcher(100);
  int64_t until = nowMs() + sliceMs;
  size_t pidsBefore = windowPids.size();
  for (int visited = 0;
       visited < windowsPerSlice && !walkQueue.empty() && (visited == 0 || nowMs() < until);
       visited++) {
    if (windowsSeen == windowsPerWalk) {
      vlog.info("Walk of the display ended after %d windows", windowsSeen);
      cutShort = true;
      walkQueue.clear();
      break;
    }
    Window w = walkQueue.front();
    walkQueue.pop_front();
    windowsSeen++;
    XID client = w & ~resourceMask();
    int& ofClient = clientWindows[client];
    if (ofClient < windowsPerClient) {
      ofClient++;
      window(w);
    } else if (ofClient == windowsPerClient) {
      vlog.info("Walk of the display reads no further windows of client 0x%lx after %d",
                static_cast<unsigned long>(client), ofClient);
      ofClient = windowsPerClient + 1;
    }
    std::vector<Window> below = childWindows(w);
    walkQueue.insert(walkQueue.end(), below.rbegin(), below.rend());
  }
  // A declared user's desktop process, once found, is the verdict.
  if (windowPids.size() > pidsBefore && declaredUid != -1)
    declarationToWeigh = true;
  walkCostUs += nowUs() - began;
  return walkQueue.empty();
}

void DesktopUidMonitor::finishWalk(int64_t beganUs) {
  walking = false;
  walkQueue.clear();
  int64_t now = nowUs();
  walkCostUs += now - beganUs;
  lastWalkMs = now / 1000;
}

int DesktopUidMonitor::declaredOwnerSeen() {
  int64_t began = nowUs();
  declarationToWeigh = false;
  int declared = readDesktopUidProperty();
  if (declared == -1 || !believed(countVotes(windowPids, false), declared)) {
    walkCostUs += nowUs() - began;
    return -1;
  }
  finishWalk(began);
  xauthFile = nullptr;
  return declared;
}

int DesktopUidMonitor::endWalk() {
  int64_t began = nowUs();
  int uid = verdict();
  finishWalk(began);
  return uid;
}

int DesktopUidMonitor::verdict() {
  // Decided (and said once) at every verdict, also one that weighs nobody.
  serverKnowsClientPids();
  // Environments serve only a verdict by the votes.
  Votes votes = countVotes(windowPids, !cutShort);
  int declared = readDesktopUidProperty();
  if (declared != -1) {
    if (believed(votes, declared)) {
      xauthFile = nullptr;
      return declared;
    }
    vlog.info("QIV_DESKTOP_UID %d ignored: no desktop process of that user%s", declared,
              cutShort ? " among the windows seen" : "");
  }
  if (cutShort) {
    // The standing verdict keeps its XAUTHORITY while its user is still seen; it is never handed
    // on to another session's user.
    if (desktopUid == -1 || (votes.records.count(desktopUid) && believed(votes, desktopUid))) {
      vlog.info("Walk of the display did not see every window: its count decides nothing, "
                "desktop user stays %d",
                desktopUid);
      return desktopUid;
    }
    vlog.info("Walk of the display did not see every window: its count decides nothing, and it "
              "found no desktop window of user %d: desktop user is -1",
              desktopUid);
    xauthFile = nullptr;
    return -1;
  }
  xauthFile = nullptr;
  int winner = votes.winner;
  if (winner == -1)
    return -1;
  if (!believed(votes, winner)) {
    vlog.info("Desktop user %d ignored: not the X server's user", winner);
    return -1;
  }
  const VoteRecord& record = votes.records[winner];
  if (!record.mismatch && record.xauth.get()) {
    if (xauthFileBelongsTo(record.xauth.get(), winner))
      xauthFile = record.xauth;
    else
      vlog.info("XAUTHORITY %s of user %d ignored: not a regular file of that user reached "
                "through links of root only", record.xauth.get(), winner);
  }
  return winner;
}

} // namespace tx
