/*
 * Drives the modifier with a callback that records each event and can throw on a chosen one. Each
 * test ends the modifier's life with an inner block and then compares the recorded undo events.
 */
#include "base/plat/KeyStateModifier.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "base/plat/Exception.h"

namespace {

using Event = std::pair<unsigned, bool>;
using Events = std::vector<Event>;

constexpr unsigned shiftKey = 50;
constexpr unsigned aKey = 38;

struct Recorder : plat::KeyStateModifier::Callback {
  void keyEvent(unsigned key, bool down) override {
    // Recorded before the throw, so a failed event still appears in the list.
    events.emplace_back(key, down);
    if (throwOn && *throwOn == Event(key, down))
      throw plat::Exception("key injection failed");
  }
  Events events;
  // Not owned; null means that no event throws.
  const Event* throwOn = nullptr;
};

TEST(KeyStateModifier, EmptyRecordCallsNothing) {
  Recorder cb;
  { plat::KeyStateModifier mod(&cb); }
  EXPECT_TRUE(cb.events.empty());
}

TEST(KeyStateModifier, AppliesAtOnceAndUndoesNewestFirst) {
  Recorder cb;
  {
    plat::KeyStateModifier mod(&cb);
    mod.change(shiftKey, true);
    mod.change(aKey, false);
    EXPECT_EQ(cb.events, (Events{{shiftKey, true}, {aKey, false}}));
    // Leaves only the undo events for the check after the block.
    cb.events.clear();
  }
  EXPECT_EQ(cb.events, (Events{{aKey, true}, {shiftKey, false}}));
}

TEST(KeyStateModifier, RepeatedAndOpposingChangesAreNotMerged) {
  Recorder cb;
  {
    plat::KeyStateModifier mod(&cb);
    mod.change(shiftKey, true);
    mod.change(shiftKey, false);
    mod.change(aKey, true);
    mod.change(aKey, true);
    cb.events.clear();
  }
  // Each change is inverted by itself, even where two cancel out: the last two presses become two
  // releases, then shift goes down and up.
  EXPECT_EQ(cb.events, (Events{{aKey, false}, {aKey, false}, {shiftKey, true}, {shiftKey, false}}));
}

TEST(KeyStateModifier, ChangeWhoseCallbackThrowsIsStillUndone) {
  Recorder cb;
  Event failing{aKey, true};
  cb.throwOn = &failing;
  {
    plat::KeyStateModifier mod(&cb);
    mod.change(shiftKey, true);
    EXPECT_THROW(mod.change(aKey, true), plat::Exception);
    cb.throwOn = nullptr;
    cb.events.clear();
  }
  EXPECT_EQ(cb.events, (Events{{aKey, false}, {shiftKey, false}}));
}

TEST(KeyStateModifier, ThrowDuringUndoIsContainedAndTheRestIsUndone) {
  Recorder cb;
  Event failing{aKey, false};
  {
    plat::KeyStateModifier mod(&cb);
    mod.change(shiftKey, true);
    mod.change(aKey, true);
    cb.events.clear();
    // Armed only now, and for the release of the key, so the changes pass and the first undo step
    // throws.
    cb.throwOn = &failing;
  }
  EXPECT_EQ(cb.events, (Events{{aKey, false}, {shiftKey, false}}));
}

} // namespace
