// The agent capturing a 1920x1080x24 X display under the stand-in server core, beside the least a
// damage-driven capturer can do (bench::MinimalCapturer) on the same X server in the same run:
// the time from a drawing to the update that shows it, the CPU per update with paced drawing
// (the capturer's and the X server's share), and the CPU on a static screen. CPU is read from
// the scheduler's nanosecond counters; every figure comes with its baseline and their ratio.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/MinimalCapturer.h"
#include "bench/ProcessCpu.h"
#include "testsupport/Xvfb.h"
#include "tools/coredouble/CoreDouble.h"
#include "tools/coredouble/Framebuffer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int width = 1920;
constexpr int height = 1080;
constexpr int wait = 20000;
// Longer than the agent's default update period: an update still due comes within it.
constexpr int quietMs = 40;

// Lets the X server finish what a capturer that just stopped or went away left it (freeing its
// segments and pixmaps), so that the next turn is not charged with it.
void settle() {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// Something that captures on request: the agent or the minimal capturer.
class Capturer {
public:
  virtual ~Capturer() = default;
  virtual void request() = 0;
  virtual bool awaitUpdate(int timeoutMs) = 0;
  virtual uint32_t pixel(int x, int y) = 0;
  virtual pid_t pid() = 0;

  // Leaves one request outstanding and no update due: updates of earlier changes are taken
  // until none has come for quietMs.
  void drain() {
    do {
      if (!outstanding)
        request();
      outstanding = true;
    } while (updateWithin(quietMs));
  }

  // The next update within timeoutMs; the request it answered is no longer outstanding.
  bool updateWithin(int timeoutMs) {
    if (!awaitUpdate(timeoutMs))
      return false;
    outstanding = false;
    return true;
  }

  bool outstanding = false;
  // Not known to have finished setting up: its first updates may come at any time.
  bool fresh = true;
};

class AgentCapturer : public Capturer {
public:
  explicit AgentCapturer(const std::vector<std::string>& settings) {
    coredouble::AgentLaunch launch;
    launch.program = QIV_AGENT_PATH;
    launch.settings = settings;
    if (!core.start(launch, wait) || !core.waitFor("initRectAndPf", wait))
      throw std::runtime_error("the agent did not start");
    start();
  }

  // The desktop is stopped while other capturers are measured, so that it neither captures
  // nor makes the X server report damage to it.
  void start() {
    framebuffer.setPixelBuffer(core.startDesktop(wait));
    outstanding = false;
    fresh = true;
  }
  void stop() { core.send("stop"); }

  void request() override { core.send("fbUpdateRequest"); }
  bool awaitUpdate(int timeoutMs) override {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      std::optional<coredouble::Message> msg = core.receive(std::max(0, int(left.count())));
      if (!msg)
        return false;
      if (msg->name == "fbUpdate")
        return true;
      if (msg->name == "setPixelBuffer")
        framebuffer.setPixelBuffer(*msg);
    }
  }
  uint32_t pixel(int x, int y) override { return framebuffer.rgbAt(x, y); }
  pid_t pid() override { return core.peerPid; }

  coredouble::CoreDouble core;
  coredouble::Framebuffer framebuffer;
};

class BaselineCapturer : public Capturer {
public:
  BaselineCapturer(const std::string& display, int batchDelayUs)
      : minimal(display, width, height, batchDelayUs) {}

  void request() override { minimal.request(); }
  bool awaitUpdate(int timeoutMs) override { return minimal.awaitUpdate(timeoutMs); }
  uint32_t pixel(int x, int y) override { return minimal.pixel(x, y); }
  pid_t pid() override { return minimal.pid; }

  bench::MinimalCapturer minimal;
};

// One Xvfb at 1920x1080x24 and a client that draws on its root window.
struct Screen {
  Screen() : xvfb(options()), env(xvfb), dpy(xvfb.client()) {
    gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
  }
  ~Screen() { XFreeGC(dpy, gc); }

  static testsupport::XvfbOptions options() {
    testsupport::XvfbOptions o;
    o.width = width;
    o.height = height;
    return o;
  }

  // A w x h rectangle at the origin in a colour not drawn before; returns the colour.
  uint32_t draw(int w, int h) {
    colour = (colour + 0x010305) & 0xffffff;
    XSetForeground(dpy, gc, colour);
    XFillRectangle(dpy, DefaultRootWindow(dpy), gc, 0, 0, unsigned(w), unsigned(h));
    XSync(dpy, False);
    return colour;
  }

  testsupport::Xvfb xvfb;
  testsupport::Xvfb::DisplayEnv env;
  Display* dpy;
  GC gc;
  uint32_t colour = 0x123456;
};

// Milliseconds from a drawing to the first update that shows it, with no update of an earlier
// change due when it is drawn. Updates that do not show it yet are answered with a new request.
double drawToUpdateMs(Screen& screen, Capturer& capturer, int w, int h, int* early) {
  capturer.drain();
  Clock::time_point drawn = Clock::now();
  uint32_t colour = screen.draw(w, h);
  for (;;) {
    if (!capturer.updateWithin(wait))
      throw std::runtime_error("no update");
    if (capturer.pixel(0, 0) == colour && capturer.pixel(w - 1, h - 1) == colour)
      return std::chrono::duration<double, std::milli>(Clock::now() - drawn).count();
    ++*early;
    capturer.request();
    capturer.outstanding = true;
  }
}

// A capturer that has shown a drawing made after it started, with no update due: its setting
// up, and the X server's part in it, are over.
void makeReady(Screen& screen, Capturer& capturer) {
  if (capturer.fresh) {
    int early = 0;
    drawToUpdateMs(screen, capturer, 1, 1, &early);
    capturer.fresh = false;
  }
  capturer.drain();
}

struct Latencies {
  std::vector<double> ms;
  int early = 0;

  void report(benchmark::State& state, const std::string& name) {
    std::sort(ms.begin(), ms.end());
    state.counters[name + "_p50_ms"] = p50();
    state.counters[name + "_p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters[name + "_early"] = early;
  }
  double p50() const { return ms[ms.size() / 2]; }
};

// Damage to update for a 64x64 change (argument 64) and the whole screen (0), taking turns with
// the minimal capturer without and with a precise 1 ms batch delay, as the agent's default
// UpdateBatchDelay has.
void BM_drawToUpdate(benchmark::State& state) {
  Screen screen;
  int size = int(state.range(0));
  int w = size ? size : width, h = size ? size : height;
  AgentCapturer agent({"CaptureMethod=2"});
  BaselineCapturer minimal(screen.xvfb.displayName(), 0);
  BaselineCapturer delayed(screen.xvfb.displayName(), 1000);
  Latencies agentMs, minimalMs, delayedMs;
  for (Capturer* capturer : std::initializer_list<Capturer*>{&agent, &minimal, &delayed})
    makeReady(screen, *capturer);
  for (auto _ : state) {
    double t = drawToUpdateMs(screen, agent, w, h, &agentMs.early);
    state.SetIterationTime(t / 1000);
    agentMs.ms.push_back(t);
    minimalMs.ms.push_back(drawToUpdateMs(screen, minimal, w, h, &minimalMs.early));
    delayedMs.ms.push_back(drawToUpdateMs(screen, delayed, w, h, &delayedMs.early));
  }
  agentMs.report(state, "agent");
  minimalMs.report(state, "minimal");
  delayedMs.report(state, "minimal1ms");
  state.counters["p50_minus_minimal1ms_ms"] = agentMs.p50() - delayedMs.p50();
}
BENCHMARK(BM_drawToUpdate)
    ->Arg(64)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);

// CPU of a capturer and of the X server over `changes` drawings periodMs apart and one period
// more for the last update, each update answered at once with the next request as a server
// core would. No changes: a static screen for one period. No capturer: the X server alone.
struct Usage {
  int64_t capturerNs = 0;
  int64_t serverNs = 0;
  int updates = 0;
  double seconds = 0;

  void add(const Usage& other) {
    capturerNs += other.capturerNs;
    serverNs += other.serverNs;
    updates += other.updates;
    seconds += other.seconds;
  }
};

Usage measure(Screen& screen, Capturer* capturer, int w, int h, int changes, double periodMs) {
  if (capturer)
    makeReady(screen, *capturer);
  Usage usage;
  pid_t pid = capturer ? capturer->pid() : -1;
  int64_t capturerStart = capturer ? bench::cpuNs(pid) : 0;
  int64_t serverStart = bench::cpuNs(screen.xvfb.pid());
  Clock::time_point start = Clock::now();
  auto period = std::chrono::duration<double, std::milli>(periodMs);
  for (int i = 0; i <= changes; ++i) {
    auto next = start + std::chrono::duration_cast<Clock::duration>(period * (i + 1));
    if (i < changes)
      screen.draw(w, h);
    while (capturer && Clock::now() < next) {
      if (!capturer->outstanding) {
        capturer->request();
        capturer->outstanding = true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
      if (capturer->updateWithin(std::max(0, int(left.count()))))
        ++usage.updates;
    }
    std::this_thread::sleep_until(next);
  }
  usage.capturerNs = capturer ? bench::cpuNs(pid) - capturerStart : 0;
  usage.serverNs = bench::cpuNs(screen.xvfb.pid()) - serverStart;
  usage.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return usage;
}

enum Turn { agentTurn, minimalTurn, aloneTurn };

// Per iteration one turn each for the agent, a new minimal capturer and no capturer, with the
// X server left to settle in between; the agent's desktop is stopped outside its turns.
// Returns the sums of each turn's usage.
std::vector<Usage> takeTurns(benchmark::State& state, Screen& screen, AgentCapturer& agent,
                             const std::function<Usage(Capturer*)>& turn) {
  std::vector<Usage> sums(3);
  agent.stop();
  settle();
  for (auto _ : state) {
    agent.start();
    sums[agentTurn].add(turn(&agent));
    agent.stop();
    settle();
    {
      BaselineCapturer minimal(screen.xvfb.displayName(), 0);
      sums[minimalTurn].add(turn(&minimal));
    }
    settle();
    sums[aloneTurn].add(turn(nullptr));
  }
  return sums;
}

// CPU per change of the agent and its share of the X server, against the minimal capturer, for
// a change of the given size (0: the whole screen) at the given rate; the X server's cost of
// the drawing itself, measured paced alone, is taken out of both. Two-second turns.
void BM_updateCpu(benchmark::State& state) {
  Screen screen;
  int size = int(state.range(0));
  int hz = int(state.range(1));
  int w = size ? size : width, h = size ? size : height;
  AgentCapturer agent({"CaptureMethod=2"});
  std::vector<Usage> sums = takeTurns(state, screen, agent, [&](Capturer* capturer) {
    return measure(screen, capturer, w, h, 2 * hz, 1000.0 / hz);
  });
  double n = double(state.iterations()) * 2 * hz;
  double drawMs = double(sums[aloneTurn].serverNs) / 1e6 / n;
  auto perChange = [&](const Usage& sum) {
    return (double(sum.capturerNs + sum.serverNs) / 1e6 / n) - drawMs;
  };
  state.counters["agent_cpu_ms_per_change"] = perChange(sums[agentTurn]);
  state.counters["agent_own_ms_per_change"] = double(sums[agentTurn].capturerNs) / 1e6 / n;
  state.counters["agent_updates"] = sums[agentTurn].updates;
  state.counters["minimal_cpu_ms_per_change"] = perChange(sums[minimalTurn]);
  state.counters["minimal_own_ms_per_change"] = double(sums[minimalTurn].capturerNs) / 1e6 / n;
  state.counters["minimal_updates"] = sums[minimalTurn].updates;
  state.counters["draw_x_ms_per_change"] = drawMs;
  state.counters["ratio"] = perChange(sums[agentTurn]) / perChange(sums[minimalTurn]);
}
BENCHMARK(BM_updateCpu)
    ->Args({0, 30})
    ->Args({64, 60})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// Idle CPU in percent of one core, agent and X server, with CaptureMethod 2 (trusted DAMAGE), 0
// (the default: DAMAGE after a damage test) and 1 (polling), beside the minimal capturer idle
// on the same screen and the X server with neither. Four-second turns.
void BM_idleCpu(benchmark::State& state) {
  Screen screen;
  AgentCapturer agent({"CaptureMethod=" + std::to_string(state.range(0))});
  std::vector<Usage> sums = takeTurns(state, screen, agent, [&](Capturer* capturer) {
    return measure(screen, capturer, 0, 0, 0, 4000);
  });
  auto percent = [](int64_t ns, const Usage& sum) { return double(ns) / 1e7 / sum.seconds; };
  const Usage& a = sums[agentTurn];
  const Usage& m = sums[minimalTurn];
  state.counters["agent_percent"] = percent(a.capturerNs, a);
  state.counters["agent_x_percent"] = percent(a.serverNs, a);
  state.counters["agent_total_percent"] = percent(a.capturerNs + a.serverNs, a);
  state.counters["minimal_percent"] = percent(m.capturerNs, m);
  state.counters["minimal_x_percent"] = percent(m.serverNs, m);
  state.counters["minimal_total_percent"] = percent(m.capturerNs + m.serverNs, m);
  state.counters["x_alone_percent"] = percent(sums[aloneTurn].serverNs, sums[aloneTurn]);
}
BENCHMARK(BM_idleCpu)->Arg(2)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace
