/*
 * Drives a channel over one end of a socket pair while the test plays the peer on the other.
 * Events are recorded in order as strings, and they arrive only while the select loop runs, so
 * tests wait with runLoopUntil and then compare the log. A connection the channel does not hold at
 * the end is shut down by the test itself.
 */
#include "base/io/Ipc.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/io/FdIo.h"
#include "base/io/FdSelectManager.h"
#include "base/plat/Exception.h"
#include "base/rdr/InStream.h"
#include "base/rdr/OutStream.h"
#include "testsupport/EventLoop.h"
#include "testsupport/LogCapture.h"
#include "testsupport/ParamOverride.h"
#include "testsupport/SocketPair.h"

namespace {

using testsupport::runLoopUntil;

// Records the events of the channel; dataAvailable reads bytes and throws on 'x'.
struct Events : io::Ipc::Callback {
  // The loop ends only by exception: when data runs out, Ipc::dataAvailable swallows the
  // BlockException, while other failures become error and closed.
  void dataAvailable(io::Ipc* ipc) override {
    for (;;) {
      char c = static_cast<char>(ipc->in->readU8());
      // Without a checkpoint after each byte, a blocked read would rewind and log earlier bytes
      // again.
      ipc->in->setCheckpoint();
      if (c == 'x')
        throw plat::Exception("bad byte");
      log.push_back(std::string("data ") + c);
    }
  }
  void closed(io::Ipc*) override { log.push_back("closed"); }
  void error(io::Ipc*, const plat::Exception& e) override {
    log.push_back(std::string("error ") + e.message);
  }
  std::vector<std::string> log;
};

class IpcTest : public ::testing::Test {
protected:
  IpcTest() {
    conn = new io::FdIo(sockets.fd[0]);
    // The FdIo now owns the descriptor, so the pair must not close it too.
    sockets.fd[0] = -1;
  }

  // Declared first and so destroyed last: the channel's destructor still detaches and shuts down
  // its connection.
  io::FdSelectManager manager{true};
  testsupport::SocketPair sockets;
  Events events;
  io::Ipc ipc{"Chan", &events, false};
  io::FdIo* conn;
};

TEST_F(IpcTest, IdleChannelDiscardsOutput) {
  EXPECT_EQ(ipc.out, &ipc.discard);
  ipc.out->writeBytes("lost", 4);
  ipc.out->flush();
  EXPECT_EQ(ipc.detach(), nullptr);
  conn->shutdown(false, false);
}

TEST_F(IpcTest, ExposesTheConnectionsStreams) {
  ipc.accept(conn);
  EXPECT_EQ(ipc.in, conn->in);
  EXPECT_EQ(ipc.out, conn->out);
  EXPECT_TRUE(ipc.in->rewindable);
  sockets.send(1, "ab", 2);
  ASSERT_TRUE(runLoopUntil(manager, [&] { return events.log.size() == 2; }));
  EXPECT_EQ(events.log, (std::vector<std::string>{"data a", "data b"}));
}

TEST_F(IpcTest, ReadErrorReportsErrorThenClosed) {
  ipc.accept(conn);
  sockets.send(1, "ax", 2);
  ASSERT_TRUE(runLoopUntil(manager, [&] { return events.log.size() == 3; }));
  EXPECT_EQ(events.log, (std::vector<std::string>{"data a", "error bad byte", "closed"}));
  EXPECT_EQ(ipc.io, nullptr);
  EXPECT_EQ(ipc.out, &ipc.discard);
  char c;
  EXPECT_EQ(read(sockets.fd[1], &c, 1), 0);  // the connection is gone
}

TEST_F(IpcTest, EndOfStreamReportsErrorThenClosed) {
  ipc.accept(conn);
  sockets.closeEnd(1);
  ASSERT_TRUE(runLoopUntil(manager, [&] { return events.log.size() == 2; }));
  // End of stream surfaces as a read exception, so it takes the same path as a bad byte.
  EXPECT_EQ(events.log, (std::vector<std::string>{"error End of IO stream", "closed"}));
}

TEST_F(IpcTest, ConnectionEndingOnItsOwnReportsClosed) {
  ipc.accept(conn);
  // No read fails here, so closed arrives without an error before it.
  conn->shutdown(false, true);
  ASSERT_TRUE(runLoopUntil(manager, [&] { return !events.log.empty(); }));
  EXPECT_EQ(events.log, std::vector<std::string>{"closed"});
  EXPECT_EQ(ipc.io, nullptr);
}

TEST_F(IpcTest, DetachHandsTheConnectionBack) {
  ipc.accept(conn);
  EXPECT_EQ(ipc.detach(), conn);
  EXPECT_EQ(ipc.io, nullptr);
  sockets.send(1, "z", 1);
  EXPECT_EQ(conn->in->readU8(), 'z');  // blocking again, and not read by the channel
  EXPECT_TRUE(events.log.empty());
  conn->shutdown(false, false);
}

TEST_F(IpcTest, SyncModeReadsWithoutHandler) {
  io::Ipc sync("Sync", &events, true);
  sync.accept(conn);
  EXPECT_FALSE(sync.in->rewindable);
  // Sent before the read, because a blocking read with no data would hang the test.
  sockets.send(1, "k", 1);
  EXPECT_EQ(sync.in->readU8(), 'k');
  // Switching while a connection is held attaches it again, now with the channel as handler.
  sync.setSyncMode(false);
  EXPECT_TRUE(sync.in->rewindable);
  sockets.send(1, "m", 1);
  ASSERT_TRUE(runLoopUntil(manager, [&] { return !events.log.empty(); }));
  EXPECT_EQ(events.log, std::vector<std::string>{"data m"});
}

// A connection that ends with output its peer never took is let go without waiting for the
// peer once more (which would stall the loop for the write time-out, then log the failure).
TEST_F(IpcTest, EndingWithUndeliveredOutputDoesNotWait) {
  testsupport::ParamOverride timeout("LazyFlushTimeout", "0");
  for (bool flushGaveUp : {true, false}) {
    if (!flushGaveUp) {
      testsupport::SocketPair fresh;
      // The first pass used up its connection, so the second gets a new pair.
      std::swap(sockets.fd, fresh.fd);
      conn = new io::FdIo(sockets.fd[0]);
      sockets.fd[0] = -1;
    }
    testsupport::LogRouting routing("FdIo:testlog:0");
    events.log.clear();
    sockets.setSendBuffer(0, 4096);
    conn->setTimeout(200);
    ipc.accept(conn);
    std::string block(65536, 'o');
    // The peer never reads, so output soon stays pending after a flush; 64 blocks of 65536 bytes
    // cap the attempt at 4 MiB.
    for (int i = 0; i < 64 && ipc.out->pendingBytes() == 0; ++i) {
      ipc.out->writeBytes(block.data(), static_cast<int>(block.size()));
      ipc.out->flush();
    }
    if (!flushGaveUp)
      conn->shutdown(false, true);
    ASSERT_TRUE(runLoopUntil(manager, [&] { return !events.log.empty(); }));
    EXPECT_EQ(events.log.back(), "closed");
    EXPECT_EQ(testsupport::testLog().lines, std::vector<std::string>{});
  }
}

using IpcDeathTest = IpcTest;

TEST_F(IpcDeathTest, SecondConnectionAborts) {
  ipc.accept(conn);
  testsupport::SocketPair other;
  io::FdIo* second = new io::FdIo(other.fd[0]);
  other.fd[0] = -1;
  // The aborting call runs in a child process, so here the second connection still needs ending.
  EXPECT_DEATH(ipc.accept(second), "!io");
  second->shutdown(false, false);
}

} // namespace
