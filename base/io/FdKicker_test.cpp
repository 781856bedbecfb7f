#include "base/io/FdKicker.h"

#include <fcntl.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/io/FdSelectManager.h"
#include "base/rdr/InStream.h"

namespace {

// Reads what the test asks for on each turn and records it.
struct Reader : io::FdKickerCallback {
  void kicked(io::FdKicker*, rdr::InStream* in) override {
    ++turns;
    if (readU16) {
      words.push_back(in->readU16());
      return;
    }
    for (;;) {
      bytes.push_back(in->readU8());
      in->setCheckpoint();
    }
  }
  bool readU16 = false;
  int turns = 0;
  std::vector<int> bytes;
  std::vector<int> words;
};

class Kicker : public ::testing::Test {
protected:
  io::FdSelectManager manager{true};
  Reader reader;
  io::FdKicker kicker{&reader};
};

TEST_F(Kicker, PipeEndsAreCloseOnExecAndNonBlocking) {
  for (int fd : {kicker.fd, kicker.writeFd}) {
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  }
}

TEST_F(Kicker, KicksBeforeTheLoopRunsArriveInOneTurn) {
  kicker.kick(2);
  kicker.kick(15 + 256);  // only the low byte travels
  EXPECT_TRUE(manager.processEvents(0));
  EXPECT_EQ(reader.turns, 1);
  EXPECT_EQ(reader.bytes, (std::vector<int>{2, 15}));
  EXPECT_FALSE(manager.processEvents(0));
  EXPECT_EQ(reader.turns, 1);
}

// A unit that has only partly arrived is read again from its start once the rest is there.
TEST_F(Kicker, PartialUnitWaitsForTheRest) {
  reader.readU16 = true;
  kicker.kick(0x12);
  manager.processEvents(0);
  EXPECT_TRUE(reader.words.empty());
  kicker.kick(0x34);
  manager.processEvents(0);
  EXPECT_EQ(reader.words, (std::vector<int>{0x1234}));
}

TEST_F(Kicker, WakesALoopFromAnotherThread) {
  std::thread other([this] { kicker.kick(7); });
  while (reader.bytes.empty())
    manager.processEvents(-1);
  other.join();
  EXPECT_EQ(reader.bytes, (std::vector<int>{7}));
}

TEST_F(Kicker, FullPipeLosesKicksWithoutBlocking) {
  for (int i = 0; i < 70000; ++i)  // more than the pipe holds
    kicker.kick(i);
  EXPECT_TRUE(kicker.hasData());
  kicker.drain();
  EXPECT_FALSE(kicker.hasData());
  EXPECT_FALSE(manager.processEvents(0));
  kicker.kick(1);
  EXPECT_TRUE(kicker.hasData());
}

TEST(KickerLifecycle, KickerOutlivesItsManager) {
  Reader reader;
  auto manager = std::make_unique<io::FdSelectManager>(true);
  io::FdKicker kicker(&reader);
  EXPECT_EQ(kicker.manager, manager.get());
  manager.reset();
  EXPECT_EQ(kicker.manager, nullptr);
  kicker.kick(1);  // the pipe stays usable until the kicker goes
}

} // namespace
