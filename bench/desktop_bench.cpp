// The agent capturing a 1920x1080x24 X display under the stand-in server core, one update request
// always outstanding: the time from a drawing to the "fbUpdate" that carries it (64x64 and full
// screen), the CPU time of the agent and the X server per full-screen update beside a raw
// XCopyArea of the screen into a shared pixmap, and the idle CPU on a static screen.

#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/Xvfb.h"
#include "tools/coredouble/CoreDouble.h"
#include "tools/coredouble/Framebuffer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int width = 1920;
constexpr int height = 1080;
constexpr int wait = 20000;

// User plus system CPU time of a process in seconds.
double cpuSeconds(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = fopen(path.c_str(), "r");
  if (!f)
    return 0;
  char buf[1024] = "";
  size_t n = fread(buf, 1, sizeof(buf) - 1, f);
  fclose(f);
  buf[n] = '\0';
  // The fields after the command name, which ends with the last ')'.
  const char* p = strrchr(buf, ')');
  unsigned long utime = 0, stime = 0;
  if (!p || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
    return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Agent {
  explicit Agent(std::vector<std::string> settings) : xvfb(options()), env(xvfb) {
    coredouble::AgentLaunch launch;
    launch.program = QIV_AGENT_PATH;
    launch.settings = std::move(settings);
    if (!core.start(launch, wait) || !core.waitFor("initRectAndPf", wait))
      throw std::runtime_error("the agent did not start");
    core.send("start");
    if (!core.waitFor("setPixelBuffer", wait))
      throw std::runtime_error("no framebuffer");
    dpy = xvfb.client();
    gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
  }
  ~Agent() { XFreeGC(dpy, gc); }

  static testsupport::XvfbOptions options() {
    testsupport::XvfbOptions o;
    o.width = width;
    o.height = height;
    return o;
  }

  void draw(int w, int h) {
    XSetForeground(dpy, gc, ++colour & 0xffffff);
    XFillRectangle(dpy, DefaultRootWindow(dpy), gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XSync(dpy, False);
  }

  // One request outstanding, a drawing, the update that follows; the period between updates is
  // left to pass first so that only the path from damage to update is timed.
  double drawToUpdateMs(int w, int h) {
    core.send("fbUpdateRequest");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    Clock::time_point drawn = Clock::now();
    draw(w, h);
    std::optional<coredouble::Message> update;
    do {
      update = core.receive(wait);
    } while (update && update->name != "fbUpdate");
    if (!update)
      throw std::runtime_error("no update");
    return std::chrono::duration<double, std::milli>(Clock::now() - drawn).count();
  }

  testsupport::Xvfb xvfb;
  testsupport::Xvfb::DisplayEnv env;
  coredouble::CoreDouble core;
  Display* dpy;
  GC gc;
  unsigned long colour = 0x123456;
};

void reportLatency(benchmark::State& state, std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_drawToUpdate(benchmark::State& state) {
  Agent agent({"CaptureMethod=2"});
  int size = static_cast<int>(state.range(0));
  int w = size ? size : width, h = size ? size : height;
  std::vector<double> ms;
  for (auto _ : state) {
    double t = agent.drawToUpdateMs(w, h);
    state.SetIterationTime(t / 1000);
    ms.push_back(t);
  }
  reportLatency(state, ms);
}
BENCHMARK(BM_drawToUpdate)->Arg(64)->Arg(0)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

// CPU of the agent and the X server per full-screen update.
void BM_fullScreenUpdateCpu(benchmark::State& state) {
  Agent agent({"CaptureMethod=2"});
  double before = cpuSeconds(agent.core.peerPid) + cpuSeconds(agent.xvfb.pid());
  for (auto _ : state)
    agent.drawToUpdateMs(width, height);
  double drawOnly = 0;
  {
    // The X server's share of the drawings themselves, taken out again.
    double start = cpuSeconds(agent.xvfb.pid());
    for (int64_t i = 0; i < state.iterations(); ++i)
      agent.draw(width, height);
    drawOnly = cpuSeconds(agent.xvfb.pid()) - start;
  }
  double used = cpuSeconds(agent.core.peerPid) + cpuSeconds(agent.xvfb.pid()) - before - drawOnly;
  state.counters["cpu_ms_per_update"] = used * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_fullScreenUpdateCpu)->Iterations(200)->Unit(benchmark::kMillisecond);

// The baseline: the screen copied by the X server into a shared pixmap, as a grab does.
void BM_rawCopyAreaCpu(benchmark::State& state) {
  testsupport::Xvfb xvfb(Agent::options());
  Display* dpy = xvfb.client();
  Window root = DefaultRootWindow(dpy);
  int depth = DefaultDepth(dpy, DefaultScreen(dpy));
  XShmSegmentInfo info{};
  info.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(width) * height * 4, IPC_CREAT | 0600);
  info.shmaddr = static_cast<char*>(shmat(info.shmid, nullptr, 0));
  shmctl(info.shmid, IPC_RMID, nullptr);
  XShmAttach(dpy, &info);
  Pixmap pixmap = XShmCreatePixmap(dpy, root, info.shmaddr, &info, width, height, static_cast<unsigned>(depth));
  XGCValues values;
  values.subwindow_mode = IncludeInferiors;
  values.graphics_exposures = False;
  GC gc = XCreateGC(dpy, root, GCSubwindowMode | GCGraphicsExposures, &values);
  double before = cpuSeconds(getpid()) + cpuSeconds(xvfb.pid());
  for (auto _ : state) {
    XCopyArea(dpy, root, pixmap, gc, 0, 0, width, height, 0, 0);
    XSync(dpy, False);
  }
  double used = cpuSeconds(getpid()) + cpuSeconds(xvfb.pid()) - before;
  state.counters["cpu_ms_per_copy"] = used * 1000 / static_cast<double>(state.iterations());
  XFreeGC(dpy, gc);
  XFreePixmap(dpy, pixmap);
  XShmDetach(dpy, &info);
  XSync(dpy, False);
  shmdt(info.shmaddr);
}
BENCHMARK(BM_rawCopyAreaCpu)->Iterations(200)->Unit(benchmark::kMillisecond);

// The agent's CPU on a static screen over 2 s, in percent of one core.
void BM_idleCpu(benchmark::State& state) {
  Agent agent({state.range(0) ? "CaptureMethod=2" : "CaptureMethod=1"});
  agent.core.send("fbUpdateRequest");
  double percent = 0;
  for (auto _ : state) {
    double before = cpuSeconds(agent.core.peerPid);
    Clock::time_point start = Clock::now();
    // Updates of a poll are answered with the next request, as a server core would.
    while (Clock::now() - start < std::chrono::seconds(2)) {
      std::optional<coredouble::Message> msg = agent.core.receive(100);
      if (msg && msg->name == "fbUpdate")
        agent.core.send("fbUpdateRequest");
    }
    percent = (cpuSeconds(agent.core.peerPid) - before) / 2 * 100;
  }
  state.counters["agent_cpu_percent"] = percent;
}
BENCHMARK(BM_idleCpu)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
