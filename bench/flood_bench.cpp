// The agent (as root, watching the clipboard) while another client floods it for 10 s, beside the
// same run without that flood (arg 0). BM_rootPropertyFlood/1: a root property that nothing weighs
// is changed as fast as it can; BM_clientFlood/2: a property of the agent's own window (its
// clipboard window), /3: the displayed cursor switched between two cursors, /4: top-level windows
// made and destroyed. For each:
// - delivered_per_s: the changes a second the X server took from the flooding client, each one an
//   event for the agent (a made and destroyed window counts once);
// - handled_per_s: the flood's events divided by the time from its start until the agent sent the
//   text of a copy made when it ended (the agent has then handled every event before it);
// - copy_during_ms: the time to send a copy made 5 s into the flood; copy_after_ms that of the
//   copy made at its end (-1: not sent within 30 s);
// - agent_rss_mb before the flood, agent_growth_mb the growth of its peak resident memory, and
//   xserver_growth_mb that of the X server (which keeps what a slow client has not read yet).

#include <benchmark/benchmark.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "testsupport/ClientFlood.h"
#include "testsupport/SelectionPeer.h"
#include "testsupport/Xvfb.h"
#include "tools/coredouble/CoreDouble.h"
#include "tools/coredouble/Messages.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int wait = 20000;
constexpr double mb = 1 << 20;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Copies text and waits until the agent sends it; throws when it does not within limitMs.
double copyMs(coredouble::CoreDouble& core, testsupport::SelectionPeer& owner, Atom selection,
              const std::string& text, int limitMs = 60000) {
  Clock::time_point start = Clock::now();
  owner.own(selection, text);
  while (msSince(start) < limitMs) {
    owner.serve();
    std::optional<coredouble::Message> msg = core.receive(5);
    if (msg && msg->name == "serverCutText" && msg->get("text") == text)
      return msSince(start);
  }
  throw std::runtime_error("the agent did not send the copy \"" + text + "\"");
}

// The same, -1 when the agent did not send the copy within 30 s (as an agent that a flood keeps
// from the clipboard does).
double copyOrNeverMs(coredouble::CoreDouble& core, testsupport::SelectionPeer& owner,
                     Atom selection, const std::string& text) {
  try {
    return copyMs(core, owner, selection, text, 30000);
  } catch (const std::runtime_error&) {
    return -1;
  }
}

// Reads what the agent sends, the owner serving its selection, until the time has come.
void runUntil(coredouble::CoreDouble& core, testsupport::SelectionPeer& owner,
              Clock::time_point until) {
  while (Clock::now() < until) {
    owner.serve();
    core.receive(5);
  }
}

// The window through which the agent serves a viewer's text: it owns PRIMARY once the agent took
// that text.
Window agentClipboardWindow(coredouble::CoreDouble& core, testsupport::SelectionPeer& peer) {
  core.send("clientCutText", coredouble::body::clientCutText("viewer"));
  Clock::time_point start = Clock::now();
  while (msSince(start) < wait) {
    core.receive(5);
    Window owner = XGetSelectionOwner(peer.display, XA_PRIMARY);
    if (owner != None && owner != peer.window)
      return owner;
  }
  throw std::runtime_error("the agent did not take the viewer's text");
}

void floodBench(benchmark::State& state) {
  int kind = int(state.range(0));
  testsupport::XvfbOptions options;
  options.width = 640;
  options.height = 480;
  testsupport::Xvfb xvfb(options);
  testsupport::Xvfb::DisplayEnv env(xvfb);
  testsupport::SelectionPeer owner(xvfb.displayName());
  Atom clipboard = owner.atom("CLIPBOARD");
  coredouble::CoreDouble core;
  core.keepReceived = false;
  coredouble::AgentLaunch launch;
  launch.program = QIV_AGENT_PATH;
  launch.settings = {"EnableClipboard=1"};
  core.startGreeted(launch, 0, wait);
  core.startDesktop(wait);
  // Taken first: the copies below take CLIPBOARD back from the agent.
  Window ownWindow = agentClipboardWindow(core, owner);
  // Watching has begun once a copy is sent (one made before is taken as the text at start).
  for (int tries = 1;; ++tries) {
    try {
      copyMs(core, owner, clipboard, "ready " + std::to_string(tries), 2000);
      break;
    } catch (const std::runtime_error&) {
      if (tries == 10)
        throw;
    }
  }

  const auto span = std::chrono::seconds(10);
  double during = 0, after = 0, delivered = 0, handled = 0;
  long long agentBefore = 0, agentPeak = 0, serverBefore = 0, serverAfter = 0;
  for (auto _ : state) {
    agentBefore = testsupport::processMemory(core.pid, "VmRSS");
    serverBefore = testsupport::processMemory(xvfb.pid(), "VmRSS");
    Clock::time_point start = Clock::now();
    std::unique_ptr<testsupport::ClientFlood> flood;
    switch (kind) {
    case 1:
      flood = std::make_unique<testsupport::ClientFlood>(xvfb.displayName(),
                                                         testsupport::ClientFlood::rootProperty);
      break;
    case 2:
      flood = std::make_unique<testsupport::ClientFlood>(
          xvfb.displayName(), testsupport::ClientFlood::windowProperty, "FLOOD", ownWindow);
      break;
    case 3:
      flood = std::make_unique<testsupport::ClientFlood>(xvfb.displayName(),
                                                         testsupport::ClientFlood::cursor);
      break;
    case 4:
      flood = std::make_unique<testsupport::ClientFlood>(xvfb.displayName(),
                                                         testsupport::ClientFlood::windows);
      break;
    }
    runUntil(core, owner, start + span / 2);
    during = copyOrNeverMs(core, owner, clipboard, "during");
    runUntil(core, owner, start + span);
    long changes = 0;
    if (flood) {
      flood->stop();
      changes = flood->changes();
    }
    double floodMs = msSince(start);
    after = copyOrNeverMs(core, owner, clipboard, "after");
    delivered = changes / (floodMs / 1000);
    handled = after < 0 ? 0 : changes / ((floodMs + after) / 1000);
    agentPeak = testsupport::processMemory(core.pid, "VmHWM");
    serverAfter = testsupport::processMemory(xvfb.pid(), "VmRSS");
    flood.reset();
  }
  state.counters["delivered_per_s"] = delivered;
  state.counters["handled_per_s"] = handled;
  state.counters["copy_during_ms"] = during;
  state.counters["copy_after_ms"] = after;
  state.counters["agent_rss_mb"] = agentBefore / mb;
  state.counters["agent_growth_mb"] = (agentPeak - agentBefore) / mb;
  state.counters["xserver_growth_mb"] = (serverAfter - serverBefore) / mb;
  core.closeChannel();
  core.waitExit(wait);
}
void BM_rootPropertyFlood(benchmark::State& state) {
  floodBench(state);
}
void BM_clientFlood(benchmark::State& state) {
  floodBench(state);
}
BENCHMARK(BM_rootPropertyFlood)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_clientFlood)->Arg(2)->Arg(3)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
