#include "uilibs/tx/DesktopUidMonitor.h"

#include <X11/Xatom.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
#include "base/plat/unix/rootAlone.h"
#include "uilibs/tx/ErrorCatcher.h"
#include "uilibs/tx/TXUtil.h"
#include "uilibs/tx/TXWindow.h"
#include "uilibs/tx/XDisplay.h"

namespace tx {

namespace {

plat::LogSrc vlog("DesktopUidMonitor");

// Checks of a series run at least this far apart; every sign is looked at within this time while
// the budget allows.
constexpr int checkIntervalMs = 1000;
constexpr int checksAfterChange = 5;
// How often the reported user's desktop processes are looked for.
constexpr int ownerPollMs = 1000;

int64_t nowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t nowMs() {
  return nowUs() / 1000;
}

// This thread's CPU time: what a walk costs the agent, not the time it waits for the X server.
int64_t cpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

Atom internOnce(const char* name) {
  return XInternAtom(dpy, name, False);
}

Atom atomClientList() {
  static const Atom atom = internOnce("_NET_CLIENT_LIST");
  return atom;
}

// The start time of the process (clock ticks after boot) as /proc tells it; -1 once it has ended
// (a zombie included). With the pid it names the process whatever the kernel does with the pid
// afterwards.
long long processStart(int pid) {
  char path[32];
  snprintf(path, sizeof(path), "/proc/%d/stat", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  char text[1024];
  ssize_t len = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (len <= 0)
    return -1;
  text[len] = '\0';
  // After the command name, which may hold anything: the state, then 18 fields before the start.
  const char* p = strrchr(text, ')');
  if (!p || p[1] != ' ' || p[2] == '\0' || p[2] == 'Z')
    return -1;
  p += 2;
  for (int field = 0; field < 19 && p; field++) {
    p = strchr(p, ' ');
    if (p)
      p++;
  }
  return p ? atoll(p) : -1;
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
  std::vector<int> pids;
  plat::String xauth;
  bool mismatch = false;
};

// What the processes behind the windows say, by real user id.
struct Votes {
  std::map<int, VoteRecord> records;
  int winner = -1;
};

// Counted in the order of /proc (by pid), so that a tie goes to the user whose process comes
// first there. With environs, the XAUTHORITY that each process names is taken into its user's
// record too.
Votes countVotes(const std::map<int, DesktopUidMonitor::DesktopProcess>& processes,
                 bool environs) {
  Votes votes;
  int bestCount = 0;
  for (const auto& [pid, process] : processes) {
    VoteRecord& record = votes.records[process.info.uid];
    record.pids.push_back(pid);
    if (++record.count > bestCount) {
      bestCount = record.count;
      votes.winner = process.info.uid;
    }
    if (!environs)
      continue;
    auto found = process.info.env.find("XAUTHORITY");
    if (found == process.info.env.end())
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

// The number of w's children asked over c, -1 when w is gone.
int childCount(xcb_connection_t* c, Window w) {
  auto* reply =
      static_cast<xcb_query_tree_reply_t*>(replyOf(c, xcb_query_tree(c, w).sequence));
  if (!reply)
    return -1;
  int count = reply->children_len;
  free(reply);
  return count;
}

// readDesktopUidProperty asked over c.
int readDeclaredUid(xcb_connection_t* c) {
  if (c == xcbConnection())
    return readDesktopUidProperty();
  auto* reply = static_cast<xcb_get_property_reply_t*>(replyOf(
      c, xcb_get_property(c, 0, rootWindow, desktopUidAtom(), XA_CARDINAL, 0, 1).sequence));
  int uid = -1;
  if (reply && reply->type == XA_CARDINAL && reply->format == 32 && reply->value_len >= 1)
    uid = static_cast<int>(*static_cast<const uint32_t*>(xcb_get_property_value(reply)));
  free(reply);
  return uid;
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
  // Interned now: handling an event never waits for the server. Weighed: during a flood of root
  // events their changes still reach us.
  for (Atom atom : sessionProperties())
    weighRootProperty(atom);
  weighRootProperty(desktopUidAtom());
  weighRootProperty(atomClientList());
  // Nothing per window: a client making and mapping windows as fast as it can costs nothing
  // here; ownerTimer counts the root's children instead.
  selectRootEvents(this, true, PropertyChangeMask);
  checkTimer.start(0);
}

DesktopUidMonitor::~DesktopUidMonitor() {
  selectRootEvents(this, false, 0);
  if (aside)
    xcb_disconnect(aside);
}

void DesktopUidMonitor::dropAsideEvents() {
  if (!aside)
    return;
  while (xcb_generic_event_t* event = xcb_poll_for_event(aside))
    free(event);
}

bool DesktopUidMonitor::lookDeferred(RoundTripGate& gate) {
  return lookConnection() == xcbConnection() && gate.deferred();
}

xcb_connection_t* DesktopUidMonitor::lookConnection() {
  if (aside && xcb_connection_has_error(aside)) {
    xcb_disconnect(aside);
    aside = nullptr;
  }
  if (!aside) {
    aside = xcb_connect(DisplayString(dpy), nullptr);
    if (xcb_connection_has_error(aside)) {
      xcb_disconnect(aside);
      aside = nullptr;
      return xcbConnection();
    }
  }
  dropAsideEvents();
  // The agent's own changes (its windows, for one) reach the X server before the look.
  sendXRequests();
  return aside;
}

void DesktopUidMonitor::recheck(int count) {
  retries = count;
  scheduleCheck();
}

bool DesktopUidMonitor::handleEvent(XEvent* event) {
  // Every event reported for the root reaches us, at whatever rate other clients make them: only
  // note what may change the owner. The declaration is read in the turn's timers, once however
  // often it changed.
  if (event->type == PropertyNotify) {
    Atom atom = event->xproperty.atom;
    if (atom == desktopUidAtom()) {
      if (!declarationTimer.manager)
        declarationTimer.start(0);
    } else if (isSessionPropertyChange(*event) || (desktopUid == -1 && atom == atomClientList())) {
      ownerMayHaveChanged();
    }
  }
  return false;
}

void DesktopUidMonitor::ownerMayHaveChanged() {
  retries = checksAfterChange;
  if (walking)
    changedDuringWalk = true;
  else
    scheduleCheck();
}

void DesktopUidMonitor::scheduleCheck() {
  // A check already armed comes sooner, or waits for the budget anyway.
  if (!walking && !checkTimer.manager)
    checkTimer.start(std::max(checkIntervalMs, budgetWaitMs()));
}

int DesktopUidMonitor::budgetWaitMs() {
  int64_t now = nowMs();
  while (!walkCosts.empty() && walkCosts.front().endMs <= now - budgetSpanMs)
    walkCosts.pop_front();
  constexpr int64_t budgetUs = int64_t(budgetSpanMs) * 1000 * budgetPercent / 100;
  int64_t spent = 0;
  for (const WalkCost& walk : walkCosts)
    spent += walk.costUs;
  // The next walk is taken to cost what the last one did; a walk costlier than the whole budget
  // runs once the span holds no other.
  int64_t fits = now;
  for (const WalkCost& walk : walkCosts) {
    if (spent + walkCostUs <= budgetUs)
      break;
    spent -= walk.costUs;
    fits = walk.endMs + budgetSpanMs;
  }
  return static_cast<int>(fits - now);
}

void DesktopUidMonitor::readDeclaration() {
  int declared = readDeclaredUid(lookConnection());
  if (declared == declaredUid)
    return;
  declaredUid = declared;
  if (walking)
    declarationToWeigh = true;
  ownerMayHaveChanged();
}

bool DesktopUidMonitor::ownerRuns() {
  while (!ownerProcesses.empty()) {
    const std::pair<int, long long>& process = ownerProcesses.back();
    if (processStart(process.first) == process.second)
      return true;
    ownerProcesses.pop_back();
  }
  return false;
}

void DesktopUidMonitor::watchOwner() {
  ownerProcesses.clear();
  if (desktopUid != -1) {
    for (int pid : verdictPids) {
      auto found = desktopProcesses.find(pid);
      if (found != desktopProcesses.end())
        ownerProcesses.emplace_back(pid, found->second.start);
    }
  }
  if (!ownerTimer.manager)
    ownerTimer.start(ownerPollMs);
}

void DesktopUidMonitor::countRootChildren() {
  int count = childCount(lookConnection(), rootWindow);
  if (count != rootChildren && rootChildren != -1)
    ownerMayHaveChanged();
  rootChildren = count;
}

bool DesktopUidMonitor::timerExpired(plat::Timer* timer) {
  if (timer == &declarationTimer) {
    // A round trip: over the event connection, in a later turn while Xlib's queue is full (a
    // second at a time).
    if (lookDeferred(declarationGate))
      return true;
    readDeclaration();
    return false;
  }
  if (timer == &ownerTimer) {
    dropAsideEvents();
    if (desktopUid == -1) {
      // A round trip: over the event connection, in a later look while Xlib's queue is full; a
      // walk lists the root anyway.
      if (!walking && !lookDeferred(childrenGate))
        countRootChildren();
      return true;
    }
    // A verdict without a process to watch (believed as the X server's user) has none to end.
    if (ownerProcesses.empty() || ownerRuns())
      return true;
    // Nobody, at once: no walk could find the user without a desktop process, and another
    // session's user must not be told to use this one's XAUTHORITY meanwhile.
    vlog.info("No desktop process of user %d runs any more", desktopUid);
    xauthFile = nullptr;
    verdictPids.clear();
    ownerMayHaveChanged();
    // Looks on, now at the root's children: armed again by the report.
    report(-1);
    return false;
  }
  if (timer == &checkTimer) {
    // Whatever asked for it, and a walk asked for directly may have spent the budget meanwhile.
    int waitMs = budgetWaitMs();
    if (waitMs > 0) {
      checkTimer.start(waitMs);
      return false;
    }
    beginWalk();
  } else {
    // A new declaration is weighed before the walk goes on, whichever timer of the turn runs
    // first.
    if (declarationTimer.manager && !lookDeferred(declarationGate)) {
      declarationTimer.stop();
      readDeclaration();
    }
    if (declarationToWeigh) {
      int declared = declaredOwnerSeen();
      if (declared != -1) {
        checkDone(declared);
        return false;
      }
    }
  }
  if (!walkSlice(false)) {
    walkTimer.start(0);
    return false;
  }
  checkDone(endWalk());
  return false;
}

void DesktopUidMonitor::checkDone(int uid) {
  bool changed = !(retries > 0 && uid == desktopUid);
  if (!changed && --retries > 0)
    scheduleCheck();
  if (changedDuringWalk) {
    changedDuringWalk = false;
    ownerMayHaveChanged();
  }
  if (changed)
    report(uid);
  else
    watchOwner();
}

void DesktopUidMonitor::report(int uid) {
  vlog.info("Desktop user is %d", uid);
  desktopUid = uid;
  watchOwner();
  callback->desktopUidChanged(uid);
}

void DesktopUidMonitor::readDesktopProcess(int pid) {
  processReads++;
  // The start time first: a process that ends after it leaves unknown ids, and one whose pid
  // was taken anew meanwhile is seen with the new start time at the owner's next look.
  long long start = processStart(pid);
  if (start == -1)
    return;
  os::ProcessInfo info(pid);
  if (!info.known())
    return;
  info.readEnviron();
  desktopProcesses.emplace(pid, DesktopProcess{start, std::move(info)});
}

int DesktopUidMonitor::getDesktopUid() {
  bool forCheck = walking;
  if (!walking)
    beginWalk();
  walkTimer.stop();
  while (!walkSlice(true)) {
  }
  declaredUid = readDesktopUidProperty();
  int uid = endWalk();
  if (forCheck)
    checkDone(uid);
  return uid;
}

void DesktopUidMonitor::beginWalk() {
  windowPids.clear();
  desktopProcesses.clear();
  walks++;
  walking = true;
  walk.begin();
  declarationToWeigh = false;
  walkCostUs = 0;
}

bool DesktopUidMonitor::walkSlice(bool forced) {
  // The declaration is read before the walk makes its first round trip, as late as it can be.
  // Over the event connection (when the walk has no connection of its own) each round trip waits
  // behind what the X server holds for the agent: the slice then waits for the loop to drain a
  // full queue, a second at a time. What a walk begins with is read over the monitor's own
  // connection.
  if (!forced && !walk.ownConnection() && walkGate.deferred())
    return false;
  forced = forced || eventQueueFull();
  int64_t began = cpuUs();
  size_t pidsBefore = windowPids.size();
  if (!walk.begun()) {
    declaredUid = readDeclaredUid(lookConnection());
    // What the looks while nobody is reported compare with: a window that comes later is either
    // seen by this walk or a sign.
    rootChildren = childCount(lookConnection(), rootWindow);
  }
  bool done = walk.slice(forced);
  // A declared user's desktop process, once found, is the verdict.
  if (windowPids.size() > pidsBefore && declaredUid != -1)
    declarationToWeigh = true;
  walkCostUs += cpuUs() - began;
  return done;
}

void DesktopUidMonitor::desktopWindowPid(int pid) {
  if (windowPids.insert(pid).second)
    readDesktopProcess(pid);
}

void DesktopUidMonitor::finishWalk(int64_t beganUs) {
  walking = false;
  walk.end();
  walkCostUs += cpuUs() - beganUs;
  walkCosts.push_back({nowMs(), walkCostUs});
}

int DesktopUidMonitor::declaredOwnerSeen() {
  int64_t began = cpuUs();
  declarationToWeigh = false;
  Votes votes;
  if (declaredUid != -1)
    votes = countVotes(desktopProcesses, false);
  if (declaredUid == -1 || !believed(votes, declaredUid)) {
    walkCostUs += cpuUs() - began;
    return -1;
  }
  verdictPids = votes.records[declaredUid].pids;
  finishWalk(began);
  xauthFile = nullptr;
  return declaredUid;
}

int DesktopUidMonitor::endWalk() {
  int64_t began = cpuUs();
  int uid = verdict();
  finishWalk(began);
  return uid;
}

int DesktopUidMonitor::verdict() {
  // Decided (and said once) at every verdict, also one that weighs nobody.
  serverKnowsClientPids();
  // Environments serve only a verdict by the votes.
  Votes votes = countVotes(desktopProcesses, !walk.cutShort);
  int uid = [&] {
    int declared = declaredUid;
    if (declared != -1) {
      if (believed(votes, declared)) {
        xauthFile = nullptr;
        return declared;
      }
      vlog.info("QIV_DESKTOP_UID %d ignored: no desktop process of that user%s", declared,
                walk.cutShort ? " among the windows seen" : "");
    }
    if (walk.cutShort) {
      // The standing verdict keeps its XAUTHORITY while every desktop window seen is its user's;
      // it is never handed on to another session's user, nor kept beside one. Not after a sign
      // that came during the walk either: the next session's windows may have come where the
      // walk had passed.
      bool onlyStanding = votes.records.size() == 1 && votes.records.count(desktopUid) &&
                          believed(votes, desktopUid);
      if (desktopUid == -1 || (onlyStanding && !changedDuringWalk)) {
        vlog.info("Walk of the display did not see every window: its count decides nothing, "
                  "desktop user stays %d",
                  desktopUid);
        return desktopUid;
      }
      if (onlyStanding)
        vlog.info("Walk of the display did not see every window: its count decides nothing, and "
                  "the session may have changed during it: desktop user is -1");
      else
        vlog.info("Walk of the display did not see every window: its count decides nothing, and "
                  "the desktop windows it found are not all of user %d: desktop user is -1",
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
                  "through links of root only",
                  record.xauth.get(), winner);
    }
    return winner;
  }();
  auto found = votes.records.find(uid);
  verdictPids = found != votes.records.end() ? found->second.pids : std::vector<int>();
  return uid;
}

} // namespace tx
