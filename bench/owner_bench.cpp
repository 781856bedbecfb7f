// A root agent watching for the desktop's owner on a display of 3000 windows, while a client draws
// all the time and a root property changes every 0.5 s: the longest gap between two updates,
// beside the same display without property changes (arg 0). Arg 1 changes a property that window
// managers change all the time, arg 2 one that names a session.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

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

} // namespace
