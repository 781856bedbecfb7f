#include "base/io/LogDestIpc.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/io/FdIo.h"
#include "base/io/FdSelectManager.h"
#include "base/plat/Assertion.h"
#include "base/plat/LogSrc.h"
#include "testsupport/EventLoop.h"
#include "testsupport/LogCapture.h"
#include "testsupport/V4Frames.h"

namespace {

using testsupport::runLoopIdle;
using testsupport::runLoopUntil;

// One "logMsg" as "level|source|text".
using Lines = std::vector<std::string>;

// The agent's end of a channel (a "Server" channel on a socket pair) and the peer's raw end,
// which sends "setLogLevel" and takes "logMsg" messages apart byte by byte.
class Channel {
public:
  Channel() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      throw std::runtime_error("socketpair");
    server.accept(new io::FdIo(fds[0]));
    peer = fds[1];
    fcntl(peer, F_SETFL, O_NONBLOCK);
  }
  ~Channel() { close(peer); }

  void setLogLevel(int level) {
    std::string body = {static_cast<char>(level >> 24), static_cast<char>(level >> 16),
                        static_cast<char>(level >> 8), static_cast<char>(level)};
    std::string msg = testsupport::framedMessage("setLogLevel", body);
    ASSERT_EQ(write(peer, msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
  }

  // Runs the loop until nothing is left to do, then takes the "logMsg" messages that arrived.
  Lines receive() {
    runLoopIdle(manager);
    char buf[65536];
    ssize_t n;
    while ((n = read(peer, buf, sizeof(buf))) > 0)
      deframer.feed(reinterpret_cast<const uint8_t*>(buf), n);
    Lines lines;
    std::string name, body;
    while (deframer.nextNamed(name, body)) {
      EXPECT_EQ(name, "logMsg");
      lines.push_back(logLine(body));
    }
    return lines;
  }

  // The body of a "logMsg" as "level|source|text".
  static std::string logLine(const std::string& content) {
    auto u8 = [&](size_t at) { return static_cast<unsigned>(static_cast<uint8_t>(content[at])); };
    size_t at = 0;
    unsigned level = u8(at) << 24 | u8(at + 1) << 16 | u8(at + 2) << 8 | u8(at + 3);
    size_t sourceLen = u8(at + 4);
    std::string source = content.substr(at + 5, sourceLen);
    at += 5 + sourceLen;
    size_t textLen = u8(at) << 24 | u8(at + 1) << 16 | u8(at + 2) << 8 | u8(at + 3);
    EXPECT_EQ(content.size(), at + 4 + textLen);
    return std::to_string(level) + "|" + source + "|" + content.substr(at + 4);
  }

  // Counts the times the channel reports its connection lost.
  struct Watcher : io::MsgIpc::Callback {
    void closed(io::MsgIpc*) override { ++closedCalls; }
    int closedCalls = 0;
  };

  io::FdSelectManager manager{true};
  Watcher watcher;
  io::MsgIpc server{&watcher, "Server", false, true};
  int peer;
  testsupport::Deframer deframer;
};

TEST(LogDestIpc, LinesWaitForSetLogLevelAndTheQueueStopsAtItsLimit) {
  Channel channel;
  plat::LogDestIpc dest;
  for (int i = 0; i < 1500; ++i)
    dest.write(30, "Src", std::to_string(i).c_str());
  dest.attach(&channel.server);
  EXPECT_TRUE(channel.receive().empty());

  channel.setLogLevel(200);
  Lines lines = channel.receive();
  ASSERT_EQ(lines.size(), 1001u);
  EXPECT_EQ(lines[0], "30|Src|0");
  EXPECT_EQ(lines[999], "30|Src|999");
  EXPECT_EQ(lines[1000], "0|LogDestIpc|Too many messages, discarding further ones");

  // Once ready, a line from any thread wakes the loop.
  std::thread([&] { dest.write(100, "Other", "late"); }).join();
  EXPECT_EQ(channel.receive(), Lines{"100|Other|late"});
  dest.attach(nullptr);
}

TEST(LogDestIpc, TheLevelFiltersQueuedLinesAndLongTextsAreCut) {
  Channel channel;
  plat::LogDestIpc dest;
  dest.attach(&channel.server);
  for (int level : {0, 30, 100})
    dest.write(level, "Src", ("level " + std::to_string(level)).c_str());
  channel.setLogLevel(10);
  EXPECT_EQ(channel.receive(), Lines{"0|Src|level 0"});

  dest.write(30, "Src", "above the level");
  dest.write(0, std::string(300, 's').c_str(), std::string(2000, 't').c_str());
  EXPECT_EQ(channel.receive(), Lines{"0|" + std::string(255, 's') + "|" + std::string(1024, 't')});
  dest.attach(nullptr);
}

TEST(LogDestIpc, LinesQueuedWhileDetachedGoAfterTheNextSetLogLevel) {
  Channel first;
  plat::LogDestIpc dest;
  dest.attach(&first.server);
  first.setLogLevel(200);
  first.receive();
  dest.attach(nullptr);
  dest.write(30, "Src", "between");

  Channel second;
  dest.attach(&second.server);
  dest.write(30, "Src", "attached");
  EXPECT_TRUE(second.receive().empty());
  second.setLogLevel(200);
  EXPECT_EQ(second.receive(), (Lines{"30|Src|between", "30|Src|attached"}));
  EXPECT_TRUE(first.receive().empty());
  dest.attach(nullptr);
}

// Each "setLogLevel" flushes the channel, also when it has no queued line to send.
TEST(LogDestIpc, SetLogLevelFlushesEarlierOutputWhenTheQueueIsEmpty) {
  Channel channel;
  plat::LogDestIpc dest;
  dest.attach(&channel.server);
  channel.setLogLevel(200);
  channel.receive();
  dest.sendLogMsg(plat::LogEntry(30, "Src", "unflushed"), false);
  channel.setLogLevel(100);
  EXPECT_EQ(channel.receive(), Lines{"30|Src|unflushed"});
  dest.attach(nullptr);
}

// A peer that stops taking anything (here it still sends) has gone as far as this end is
// concerned: the lines are lost, the loop goes on and the channel reports its loss.
TEST(LogDestIpc, AFailedSendFromTheLoopIsTheLossOfTheChannel) {
  Channel channel;
  plat::LogDestIpc dest;
  dest.attach(&channel.server);
  channel.setLogLevel(200);
  channel.receive();
  shutdown(channel.peer, SHUT_RD);
  dest.write(30, "Src", "lost");
  auto reported = [&] { return channel.watcher.closedCalls > 0; };
  bool lost = false;
  EXPECT_NO_THROW(lost = runLoopUntil(channel.manager, reported));
  EXPECT_TRUE(lost);
  EXPECT_EQ(channel.watcher.closedCalls, 1);
  dest.attach(nullptr);
}

TEST(LogDestIpcDeathTest, AFailedAssertionSendsTheQueueBeforeTheProcessAborts) {
  Channel channel;
  plat::LogDestIpc& dest = plat::LogDestIpc::instance();
  testsupport::LogRouting routing("*:ipc:200");
  dest.attach(&channel.server);
  channel.setLogLevel(200);
  channel.receive();
  EXPECT_DEATH(PLAT_FAIL("broken on purpose"), "broken on purpose");
  dest.attach(nullptr);

  Lines lines = channel.receive();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("0|Assertion|Assertion '0' failed at base/io/LogDestIpc_test:"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(": broken on purpose"), std::string::npos);
}

} // namespace
