/*
 * Checks the in-memory store through destinations that record or echo what replay hands them. Most
 * tests fill a local store, replay it and compare the complete output, including the start and
 * finish lines. As replay leaves the store unchanged, a test can look at it repeatedly between
 * steps. The last test runs writers and replays on several threads.
 */
#include "base/plat/LogDestMem.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace plat {
namespace {

// Records every line as "level|source|text".
struct RecordingDest : LogDest {
  RecordingDest() : LogDest(nullptr) {}
  void write(int level, const char* logName, const char* text) override {
    lines.push_back(std::to_string(level) + "|" + logName + "|" + text);
  }
  std::vector<std::string> lines;
};

// INT_MAX admits lines of any level, and the start and finish lines carry that same number as
// their level.
std::vector<std::string> replayAll(LogDestMem& store) {
  RecordingDest out;
  store.replay(&out, INT_MAX);
  return out.lines;
}

TEST(LogDestMem, KeepsFiveHundredLinesThenOneOverflowLine) {
  LogDestMem store;
  // Writes 0 to 499 fill the store, write 500 turns into the overflow line and write 501 is
  // dropped. That leaves 501 entries, or 503 lines with start and finish.
  for (int i = 0; i < 502; ++i)
    store.write(30, "Src", std::to_string(i).c_str());
  std::vector<std::string> lines = replayAll(store);
  ASSERT_EQ(503u, lines.size());
  const std::string max = std::to_string(INT_MAX);
  EXPECT_EQ(max + "|LogDestMem|Start replaying stored messages", lines[0]);
  EXPECT_EQ("30|Src|0", lines[1]);
  EXPECT_EQ("30|Src|499", lines[500]);
  EXPECT_EQ("0|LogDestMem|Too many messages, discarding further ones", lines[501]);
  EXPECT_EQ(max + "|LogDestMem|Finished replaying stored messages", lines[502]);

  // Purging only the overflow line leaves the store full: the next line becomes the overflow
  // line again.
  store.purge(0);
  store.write(30, "Src", "after purge");
  lines = replayAll(store);
  ASSERT_EQ(503u, lines.size());
  EXPECT_EQ("0|LogDestMem|Too many messages, discarding further ones", lines[501]);
}

TEST(LogDestMem, ReplayFiltersByLevelAndPurgeKeepsTheRest) {
  LogDestMem store;
  store.write(0, "A", "error");
  store.write(100, "B", "debug");
  store.write(30, "C", "info");
  RecordingDest out;
  // The start and finish lines take the replay's level, here 30, while stored lines keep their
  // own. The debug line at 100 is held back but stays stored, as the replay after the purge shows.
  store.replay(&out, 30);
  EXPECT_EQ((std::vector<std::string>{"30|LogDestMem|Start replaying stored messages", "0|A|error",
                                      "30|C|info", "30|LogDestMem|Finished replaying stored messages"}),
            out.lines);
  store.purge(30);
  EXPECT_EQ((std::vector<std::string>{"2147483647|LogDestMem|Start replaying stored messages",
                                      "100|B|debug",
                                      "2147483647|LogDestMem|Finished replaying stored messages"}),
            replayAll(store));

  RecordingDest none;
  // Only the line at level 100 is left, so a replay up to 10 finds nothing.
  store.replay(&none, 10);
  EXPECT_TRUE(none.lines.empty()) << "no start or finish line when nothing qualifies";
  store.clear();
  EXPECT_TRUE(replayAll(store).empty());
}

// A replay target that logs into the store it is replayed from, as a destination whose write
// logs through a source would.
struct EchoingDest : LogDest {
  explicit EchoingDest(LogDestMem& store_) : LogDest(nullptr), store(store_) {}
  void write(int level, const char* logName, const char* text) override {
    ++written;
    store.write(level, logName, text);
  }
  LogDestMem& store;
  int written = 0;
};

TEST(LogDestMem, LinesLoggedByTheReplayTargetAreNotStored) {
  LogDestMem store;
  store.write(0, "A", "one");
  EchoingDest echo(store);
  store.replay(&echo, 0);
  // The target saw the start line, "one" and the finish line, and tried to store all three.
  EXPECT_EQ(3, echo.written);
  EXPECT_EQ((std::vector<std::string>{"2147483647|LogDestMem|Start replaying stored messages",
                                      "0|A|one",
                                      "2147483647|LogDestMem|Finished replaying stored messages"}),
            replayAll(store));
  store.write(0, "A", "two");
  // "one" and "two" plus the start and finish lines make four.
  EXPECT_EQ(4u, replayAll(store).size()) << "storing resumes after the replay";
}

TEST(LogDestMem, InstanceIsOneStore) {
  EXPECT_EQ(&LogDestMem::instance(), &LogDestMem::instance());
  EXPECT_EQ(nullptr, LogDestMem::instance().name);
}

// Two writers and a replay running at once: every line arrives whole, each writer's lines keep
// their order, and a line written during a replay from another thread waits instead of being lost.
TEST(LogDestMem, LockSerialisesWritersAndReplays) {
  LogDestMem store;
  // Two writers of 200 lines make 400, below the limit of 500, so no line may be lost to overflow.
  auto writer = [&store](const char* source) {
    for (int i = 0; i < 200; ++i)
      store.write(10, source, (std::string(source) + "-" + std::to_string(i)).c_str());
  };
  std::thread a(writer, "A");
  std::thread b(writer, "B");
  for (int i = 0; i < 20; ++i) {
    RecordingDest sink;
    // What this sink receives is not checked; the replay is there to compete with the writers for
    // the lock.
    store.replay(&sink, INT_MAX);
  }
  a.join();
  b.join();

  std::vector<std::string> lines = replayAll(store);
  ASSERT_EQ(402u, lines.size());
  int next[2] = {0, 0};
  // Skips the start and finish lines at both ends.
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    const std::string& line = lines[i];
    // The shortest stored line, "10|A|A-0", has 8 characters, and index 3 holds the writer's
    // letter.
    ASSERT_TRUE(line.size() >= 8 && (line[3] == 'A' || line[3] == 'B')) << line;
    int w = line[3] - 'A';
    // next[w] is the number this writer must show next, so a lost, repeated or reordered line
    // fails here.
    EXPECT_EQ("10|" + std::string(1, line[3]) + "|" + line[3] + "-" + std::to_string(next[w]), line);
    ++next[w];
  }
  EXPECT_EQ(200, next[0]);
  EXPECT_EQ(200, next[1]);
}

} // namespace
} // namespace plat
