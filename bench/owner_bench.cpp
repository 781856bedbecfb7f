// A root agent watching for the desktop's owner.
// BM_updateGapsWithManyWindows: on a display of 3000 windows, while a client draws all the time
// and a root property changes every 0.5 s, the longest gap between two updates, beside the same
// display without property changes (arg 0). Arg 1 changes a property that window managers change
// all the time, arg 2 one that names a session.
// BM_ownerCpuOnACrowdedDisplay: the agent's and the X server's CPU, in percent of a core, while a
// root property is rewritten on a display where a process of another account holds connections
// full of windows, beside the same display without those windows (arg 0). Every second:
// _NET_SUPPORTED, with four connections of 10001 windows each, more than a walk reads of one
// client (arg 1), or of 9999 each (arg 3); QIV_DESKTOP_UID, rewritten with the value it has
// (a user without windows there), with five connections of 10001 windows, more than a walk
// visits (arg 2). Every 10 ms, with four connections of 10001 windows and 1500 idle processes of
// another account on the machine: QIV_DESKTOP_UID alternating between two users without windows
// there (arg 4), or rewritten with the value it has (arg 5).
// Beside them, the CPU that the agent and the X server spent until the agent's first report, which
// follows its first walk of the display (the agent's start-up included: arg 0, without the
// windows, is its baseline).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/ProcessCpu.h"
#include "testsupport/DesktopWindows.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/Xvfb.h"
#include "tools/coredouble/CoreDouble.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int wait = 20000;

// 300 top-level windows, each with 9 children, none announcing a process: nobody owns this
// desktop, the case in which every walk finds nothing.
void makeWindows(Display* dpy) {
  Window root = DefaultRootWindow(dpy);
  for (int i = 0; i < 300; i++) {
    Window top = XCreateSimpleWindow(dpy, root, i, i, 50, 50, 0, 0, 0);
    for (int j = 0; j < 9; j++)
      XCreateSimpleWindow(dpy, top, j, j, 5, 5, 0, 0, 0);
  }
  XSync(dpy, False);
}

void BM_updateGapsWithManyWindows(benchmark::State& state) {
  testsupport::XvfbOptions options;
  options.width = 1280;
  options.height = 800;
  testsupport::Xvfb xvfb(options);
  testsupport::Xvfb::DisplayEnv env(xvfb);
  Display* dpy = xvfb.client();
  makeWindows(dpy);
  coredouble::CoreDouble core;
  coredouble::AgentLaunch launch;
  launch.program = QIV_AGENT_PATH;
  launch.settings = {"CaptureMethod=2"};
  if (!core.start(launch, wait) || !core.waitFor("initRectAndPf", wait))
    throw std::runtime_error("the agent did not start");
  core.send("start");
  if (!core.waitFor("setPixelBuffer", wait))
    throw std::runtime_error("the agent did not start its desktop");

  const char* property = state.range(0) == 2 ? "RESOURCE_MANAGER" : "_NET_ACTIVE_WINDOW";
  Atom atom = XInternAtom(dpy, property, False);
  Window root = DefaultRootWindow(dpy);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  double maxGap = 0;
  unsigned long colour = 0x123456;
  for (auto _ : state) {
    // Longer than the spacing of walks once nobody has been found.
    Clock::time_point start = Clock::now(), lastUpdate = start, lastChange = start;
    long value = 0;
    bool first = true;
    while (Clock::now() - start < std::chrono::seconds(12)) {
      if (state.range(0) && Clock::now() - lastChange >= std::chrono::milliseconds(500)) {
        lastChange = Clock::now();
        ++value;
        XChangeProperty(dpy, root, atom, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&value), 1);
      }
      core.send("fbUpdateRequest");
      XSetForeground(dpy, gc, ++colour & 0xffffff);
      XFillRectangle(dpy, root, gc, 0, 0, 64, 64);
      XSync(dpy, False);
      if (!core.waitFor("fbUpdate", wait))
        throw std::runtime_error("no update");
      Clock::time_point now = Clock::now();
      if (first)
        lastUpdate = now;
      first = false;
      maxGap =
          std::max(maxGap, std::chrono::duration<double, std::milli>(now - lastUpdate).count());
      lastUpdate = now;
    }
  }
  state.counters["max_gap_ms"] = maxGap;
  XFreeGC(dpy, gc);
  core.closeChannel();
  core.waitExit(wait);
}
BENCHMARK(BM_updateGapsWithManyWindows)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The crowd of each case of BM_ownerCpuOnACrowdedDisplay.
struct Crowd {
  int connections;
  int windows;
  const char* property;
  int periodMs;
  // The declaration takes another value at every rewrite.
  bool alternate;
  // Processes of another account that do nothing, beside the windows.
  int idleProcesses;
};
constexpr Crowd crowds[] = {
    {0, 0, "_NET_SUPPORTED", 1000, false, 0},       {4, 10001, "_NET_SUPPORTED", 1000, false, 0},
    {5, 10001, "QIV_DESKTOP_UID", 1000, false, 0},  {4, 9999, "_NET_SUPPORTED", 1000, false, 0},
    {4, 10001, "QIV_DESKTOP_UID", 10, true, 1500},  {4, 10001, "QIV_DESKTOP_UID", 10, false, 1500}};

// Processes of account uid that wait until the object ends.
class IdleProcesses {
public:
  IdleProcesses(uid_t uid, int count) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    for (int i = 0; i < count; i++) {
      pid_t pid = fork();
      if (pid == 0) {
        close(fds[1]);
        char c;
        if (setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 &&
            setresuid(uid, uid, uid) == 0)
          while (read(fds[0], &c, 1) > 0) {
          }
        _exit(0);
      }
      if (pid > 0)
        pids.push_back(pid);
    }
    close(fds[0]);
    end = fds[1];
  }
  ~IdleProcesses() {
    close(end);
    for (pid_t pid : pids)
      waitpid(pid, nullptr, 0);
  }
  IdleProcesses(const IdleProcesses&) = delete;
  IdleProcesses& operator=(const IdleProcesses&) = delete;

private:
  std::vector<pid_t> pids;
  int end = -1;
};
// Declared in the QIV_DESKTOP_UID case: nobody runs a desktop as this user.
constexpr long declaredUid = 4444;

void BM_ownerCpuOnACrowdedDisplay(benchmark::State& state) {
  const Crowd& crowd = crowds[state.range(0)];
  bool declaration = std::string(crowd.property) == "QIV_DESKTOP_UID";
  testsupport::XvfbOptions options;
  options.width = 640;
  options.height = 480;
  testsupport::Xvfb xvfb(options);
  testsupport::Xvfb::DisplayEnv env(xvfb);
  IdleProcesses idle(testsupport::unusedUid + 1, crowd.idleProcesses);
  std::unique_ptr<testsupport::BackgroundChild> windows;
  if (crowd.connections) {
    windows = std::make_unique<testsupport::BackgroundChild>(
        testsupport::windowsOfUser(testsupport::unusedUid, xvfb.displayName(), crowd.windows,
                                   declaration ? declaredUid : -1, crowd.connections));
    if (windows->result != "ready")
      throw std::runtime_error("the windows were not made: " + windows->result);
  }
  coredouble::CoreDouble core;
  coredouble::AgentLaunch launch;
  launch.program = QIV_AGENT_PATH;
  // With its monitor's lines, which say when a walk was cut short.
  const std::string cutShort = "Walk of the display did not see every window";
  int64_t serverBeforeAgent = bench::cpuNs(xvfb.pid());
  core.startGreeted(launch, 30, wait);
  if (!core.waitFor("desktopUidChanged", 60000))
    throw std::runtime_error("the agent did not report the owner");
  state.counters["first_walk_agent_cpu_ms"] = static_cast<double>(bench::cpuNs(core.pid)) / 1e6;
  state.counters["first_walk_xserver_cpu_ms"] =
      static_cast<double>(bench::cpuNs(xvfb.pid()) - serverBeforeAgent) / 1e6;
  core.keepReceived = false;
  int cutWalks = 0;
  core.onMessage = [&](const coredouble::Message& msg) {
    cutWalks += msg.name == "logMsg" && msg.get("text").find(cutShort) != std::string::npos;
  };

  Display* dpy = xvfb.client();
  Atom atom = XInternAtom(dpy, crowd.property, False);
  // After the first verdict: on a crowded display, where a walk takes the agent seconds, time for
  // a few minutes of the walks' budget; the display without the windows has nothing to wait for.
  auto span = std::chrono::seconds(crowd.connections ? 150 : 20);
  double agentPct = 0, serverPct = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    cutWalks = 0;
    int64_t agentStart = bench::cpuNs(core.pid), serverStart = bench::cpuNs(xvfb.pid());
    long value = declaredUid;
    for (int tick = 1; Clock::now() - start < span; tick++) {
      if (!declaration)
        ++value;
      else if (crowd.alternate)
        value = tick % 2 ? declaredUid + 1 : declaredUid;
      XChangeProperty(dpy, DefaultRootWindow(dpy), atom, declaration ? XA_CARDINAL : XA_ATOM, 32,
                      PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
      XSync(dpy, False);
      // Reads what the agent sends meanwhile.
      for (Clock::time_point next = start + std::chrono::milliseconds(crowd.periodMs) * tick;
           Clock::now() < next;)
        core.receive(static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() +
            1));
    }
    double elapsedNs = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    agentPct = 100.0 * static_cast<double>(bench::cpuNs(core.pid) - agentStart) / elapsedNs;
    serverPct = 100.0 * static_cast<double>(bench::cpuNs(xvfb.pid()) - serverStart) / elapsedNs;
  }
  state.counters["agent_cpu_pct"] = agentPct;
  state.counters["xserver_cpu_pct"] = serverPct;
  state.counters["cut_walks"] = cutWalks;
  core.closeChannel();
  core.waitExit(wait);
}
BENCHMARK(BM_ownerCpuOnACrowdedDisplay)
    ->DenseRange(0, 5)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
