// An agent under a flood of X events that another client makes, as the end-to-end tests weigh
// it: what the flood adds to the agent's memory, and whether a copy made during it is sent.
// Header-only; include <gtest/gtest.h> before it.
#pragma once

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/ChangeFlood.h"
#include "testsupport/RootFlood.h"
#include "testsupport/SelectionPeer.h"
#include "tools/coredouble/CoreDouble.h"

namespace agentflood {

// The agent's memory grows by less than this under any flood.
constexpr long long memoryBound = 64LL << 20;
// A copy made during a flood is sent within this time.
constexpr int copyWaitMs = 10000;

struct Outcome {
  // The text of the first "serverCutText" after the copy; empty when none came in time.
  std::string sent;
  // The agent's peak resident memory over what it held before the flood.
  long long growth = 0;
  // The changes the X server took.
  long changes = 0;
};

// Runs change on flood for about seconds, holding the agent for a fifth of a second after one
// (as a loaded machine may hold it: the X server keeps what it sends meanwhile), and makes a copy
// five seconds in. The agent runs with EnableClipboard and has done its first fetch. The flood
// is stopped, not closed, when this returns: what it made on its connection still stands. The
// events that the flood brings the test's other connections (bystanders) are thrown away as it
// goes, so that the X server does not hold them.
inline Outcome runFlood(coredouble::CoreDouble& core, const std::string& displayName,
                        testsupport::ChangeFlood& flood, testsupport::ChangeFlood::Change change,
                        int seconds, const std::vector<Display*>& bystanders = {}) {
  testsupport::SelectionPeer peer(displayName);
  Outcome outcome;
  long long before = testsupport::processMemory(core.pid, "VmRSS");
  EXPECT_GT(before, 0);
  auto start = std::chrono::steady_clock::now();
  auto until = [&](std::chrono::milliseconds at, bool waitForCopy) {
    while (std::chrono::steady_clock::now() - start < at) {
      for (Display* bystander : bystanders)
        XSync(bystander, True);
      peer.serve();
      std::optional<coredouble::Message> msg = core.receive(20);
      if (waitForCopy && msg && msg->name == "serverCutText") {
        outcome.sent = msg->get("text");
        auto copied = std::chrono::steady_clock::now() - start - std::chrono::seconds(5);
        testing::Test::RecordProperty(
            "copyMs",
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(copied).count()));
        return;
      }
    }
  };
  flood.start(std::move(change));
  until(std::chrono::seconds(1), false);
  EXPECT_EQ(kill(core.pid, SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(kill(core.pid, SIGCONT), 0);
  until(std::chrono::seconds(5), false);
  peer.own(peer.atom("CLIPBOARD"), "during the flood");
  until(std::chrono::seconds(5) + std::chrono::milliseconds(copyWaitMs), true);
  until(std::chrono::seconds(seconds), false);
  flood.stop();
  outcome.changes = flood.changes();
  outcome.growth = testsupport::processMemory(core.pid, "VmHWM") - before;
  testing::Test::RecordProperty("agentGrowthKiB", std::to_string(outcome.growth >> 10));
  testing::Test::RecordProperty("changes", std::to_string(outcome.changes));
  return outcome;
}

} // namespace agentflood
