/*
 * Drives a real connection over a socket pair and checks when its handler is called and when the
 * object deletes itself. The fixture's connection owns end 0 and the test plays the peer on end 1.
 * Events are delivered only when a test runs the manager, so the state between a call and the next
 * pass can be checked. The gone flag, set by the connection's destructor, is how tests see the
 * deletion; after that conn must not be used.
 */
#include "base/io/FdIo.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/io/FdSelectManager.h"
#include "base/plat/Exception.h"
#include "base/rdr/Exceptions.h"
#include "base/rdr/InStream.h"
#include "base/rdr/MemInStream.h"
#include "base/rdr/MemOutStream.h"
#include "base/rdr/OutStream.h"
#include "testsupport/EventLoop.h"
#include "testsupport/LogCapture.h"
#include "testsupport/ParamOverride.h"
#include "testsupport/SocketPair.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::runLoopIdle;
using testsupport::runLoopUntil;

// A connection that reports its own deletion.
class TrackedIo : public io::FdIo {
public:
  // The flag must outlive the connection, because the destructor writes to it.
  TrackedIo(int fd, bool* gone) : io::FdIo(fd), gone(gone) {}

protected:
  ~TrackedIo() override { *gone = true; }

private:
  bool* gone;
};

// Records what the connection tells it; dataAvailable reads every byte it can.
struct Recorder : io::IoHandler {
  void dataAvailable(io::Io* io) override {
    ++dataCalls;
    if (onData) {
      onData(io);
      return;
    }
    // The loop has no exit of its own: the read throws when no byte is available, or when the
    // stream ends or has timed out. The checkpoint after each byte keeps a later call from
    // receiving that byte again.
    for (;;) {
      received.push_back(static_cast<char>(io->in->readU8()));
      io->in->setCheckpoint();
    }
  }
  void outputDrained(io::Io*) override { ++drained; }
  void closed(io::Io*) override { ++closedCalls; }

  int dataCalls = 0;
  int drained = 0;
  int closedCalls = 0;
  std::string received;
  std::function<void(io::Io*)> onData;
};

class FdIoTest : public ::testing::Test {
protected:
  FdIoTest() {
    // The peer end must not block, so that reading it returns at once when nothing is there.
    sockets.setNonBlocking(1);
    conn = new TrackedIo(sockets.fd[0], &gone);
    sockets.fd[0] = -1;  // the connection owns it now
  }
  ~FdIoTest() override {
    // A connection with a manager only schedules its deletion here. Destroying the manager
    // completes it while the flag and the other members still exist; left to member destruction,
    // the manager would go last, after them.
    if (!gone)
      conn->shutdown(false, false);
    manager.reset();
  }

  std::string drainPeer() { return sockets.receiveAvailable(1); }
  // Writes into the connection until its socket takes no more, then makes one more attempt.
  void fillUp() {
    std::string block(65536, 'x');
    // The loop ends as soon as bytes stay pending, and gives up after 64 blocks, which is 4 MiB.
    for (int i = 0; i < 64 && conn->out->pendingBytes() == 0; ++i) {
      conn->out->writeBytes(block.data(), static_cast<int>(block.size()));
      conn->out->flush();
    }
    ASSERT_GT(conn->out->pendingBytes(), 0);
  }
  // One write attempt that finds the socket full.
  void attempt() {
    // Bytes are already pending, so the flush reports that nothing was written and the flush timer
    // starts again from zero.
    conn->out->writeU8('y');
    conn->out->flush();
  }

  std::unique_ptr<io::FdSelectManager> manager = std::make_unique<io::FdSelectManager>(true);
  testsupport::SocketPair sockets;
  bool gone = false;
  TrackedIo* conn;
  Recorder handler;
};

TEST_F(FdIoTest, ShutdownWithoutHandlerDeletesAtOnce) {
  conn->shutdown(false, false);
  EXPECT_TRUE(gone);
  EXPECT_EQ(read(sockets.fd[1], nullptr, 0), 0);
  char c;
  // Zero from a one-byte read means end of stream; with the other end still open, this
  // non-blocking read would fail with -1.
  EXPECT_EQ(read(sockets.fd[1], &c, 1), 0);  // the descriptor was closed
}

TEST_F(FdIoTest, ShutdownAfterHandlerRemovedDeletesAtOnce) {
  conn->setHandler(&handler, true);
  // Detaching also drops the manager, which is why the shutdown below deletes at once and needs no
  // pass.
  conn->setHandler(nullptr, true);
  conn->shutdown(false, false);
  EXPECT_TRUE(gone);
  EXPECT_EQ(handler.closedCalls, 0);
}

TEST_F(FdIoTest, ShutdownTellsHandlerInTheNextPass) {
  conn->setHandler(&handler, true);
  conn->shutdown(false, true);
  // Code that asks for a shutdown can still use the connection until the loop runs. The
  // zero-length timer then tells the handler and deletes the object in one step, so closed() comes
  // exactly once.
  EXPECT_FALSE(gone);
  EXPECT_EQ(handler.closedCalls, 0);
  manager->processEvents(0);
  EXPECT_EQ(handler.closedCalls, 1);
  EXPECT_TRUE(gone);
  runLoopIdle(*manager);
  EXPECT_EQ(handler.closedCalls, 1);
}

TEST_F(FdIoTest, ShutdownWithoutTellingForgetsTheHandler) {
  conn->setHandler(&handler, true);
  conn->shutdown(false, false);
  runLoopIdle(*manager);
  EXPECT_TRUE(gone);
  EXPECT_EQ(handler.closedCalls, 0);
}

TEST_F(FdIoTest, DataArrivesAndOutputDrains) {
  conn->setHandler(&handler, true);
  runLoopIdle(*manager);
  // Attaching marks the connection writable, so the first outputDrained() comes without any write.
  // The second, below, follows from the flush of "xyz", whose progress marks it writable again.
  EXPECT_EQ(handler.drained, 1);  // nothing pending when attached
  sockets.send(1, "abc", 3);
  runLoopIdle(*manager);
  EXPECT_EQ(handler.received, "abc");
  conn->out->writeBytes("xyz", 3);
  conn->out->flush();
  EXPECT_EQ(drainPeer(), "xyz");
  runLoopIdle(*manager);
  EXPECT_EQ(handler.drained, 2);
}

TEST_F(FdIoTest, HandlerAttachedOverBufferedBytesIsCalledWithoutNewData) {
  sockets.send(1, "ab", 2);
  // Afterwards the socket itself is empty and would not be reported readable; the handler is
  // called only because setHandler() sees the byte left in the buffer.
  EXPECT_EQ(conn->in->readU8(), 'a');  // blocking read, buffers both bytes
  conn->in->setCheckpoint();
  conn->setHandler(&handler, true);
  manager->processEvents(0);
  EXPECT_EQ(handler.received, "b");
}

TEST_F(FdIoTest, DisplayNameNamesTheDescriptor) {
  EXPECT_EQ(std::string(conn->displayName()), "<fd" + std::to_string(conn->fd) + ">");
  EXPECT_STREQ(conn->peerEndpoint(), "");
  EXPECT_STREQ(conn->resolvedPeerEndpoint(), "");
}

TEST_F(FdIoTest, ReadErrorClosesTheConnection) {
  testsupport::LogRouting routing("FdIo:testlog:30");
  conn->setHandler(&handler, true);
  sockets.send(1, "q", 1);
  sockets.closeEnd(1);
  ASSERT_TRUE(runLoopUntil(*manager, [&] { return gone; }));
  EXPECT_EQ(handler.received, "q");
  EXPECT_EQ(handler.closedCalls, 1);
  // The byte sent before the close is delivered first; the end of the stream is then logged as a
  // read error, at level 30.
  EXPECT_EQ(testsupport::testLog().linesOf("FdIo"),
            std::vector<std::string>{"30|Read error: End of IO stream"});
}

// Also when the connection is not read from, so that only the write learns of the peer's end.
TEST_F(FdIoTest, WriteErrorClosesTheConnection) {
  conn->setHandler(&handler, false);
  runLoopIdle(*manager);
  sockets.closeEnd(1);
  conn->out->writeU8('q');
  // The writer gets the exception while the connection still exists. The failed write has only
  // scheduled the shutdown, so the caller can unwind before the loop deletes the object.
  EXPECT_THROW(conn->out->flush(), plat::SystemException);
  EXPECT_FALSE(gone);
  ASSERT_TRUE(runLoopUntil(*manager, [&] { return gone; }));
  EXPECT_EQ(handler.closedCalls, 1);
}

TEST_F(FdIoTest, ExceptionFromHandlerClosesTheConnection) {
  handler.onData = [](io::Io*) { throw plat::Exception("bad input"); };
  conn->setHandler(&handler, true);
  sockets.send(1, "q", 1);
  ASSERT_TRUE(runLoopUntil(*manager, [&] { return gone; }));
  EXPECT_EQ(handler.closedCalls, 1);
}

// A peer that stops reading is dropped LazyFlushTimeout seconds after the last write attempt
// that found its socket full; every such attempt starts the count again.
TEST_F(FdIoTest, PeerThatStopsReadingIsDroppedAfterTheLastFullAttempt) {
  testsupport::ParamOverride timeout("LazyFlushTimeout", "1");
  testsupport::LogRouting routing("FdIo:testlog:30");
  sockets.setSendBuffer(0, 4096);
  conn->setHandler(&handler, true);
  runLoopIdle(*manager);
  fillUp();
  Clock::time_point first = Clock::now();
  Clock::time_point last = first;
  Clock::time_point closedAt;
  // The time-out is noticed by a read, so the handler must try one; with no data from the peer, it
  // throws.
  handler.onData = [](io::Io* io) { io->in->readU8(); };
  for (int i = 0; i < 3; ++i) {
    // Each wait of 600 ms is shorter than the one-second time-out, so the connection must survive
    // it. The attempts fall at about 600, 1200 and 1800 ms, and each restarts the timer.
    ASSERT_FALSE(runLoopUntil(*manager, [&] { return gone; }, 600));
    last = Clock::now();
    attempt();
  }
  ASSERT_TRUE(runLoopUntil(*manager, [&] {
    if (gone)
      return true;
    // This keeps the last moment at which the connection was still seen alive, so the measured
    // times can only come out short, not long.
    closedAt = Clock::now();
    return false;
  }));
  EXPECT_GE(closedAt - last, std::chrono::milliseconds(950));
  // The last attempt at about 1800 ms plus one second gives about 2800 ms, less 50 ms of
  // tolerance. A timer that was not restarted would have closed the connection after about 1000
  // ms.
  EXPECT_GE(closedAt - first, std::chrono::milliseconds(2750));
  EXPECT_EQ(handler.closedCalls, 1);
  EXPECT_EQ(testsupport::testLog().linesOf("FdIo"),
            std::vector<std::string>{"30|Read error: Timed out"});
}

TEST_F(FdIoTest, ZeroLazyFlushTimeoutDropsInTheNextPass) {
  testsupport::ParamOverride timeout("LazyFlushTimeout", "0");
  sockets.setSendBuffer(0, 4096);
  handler.onData = [](io::Io* io) { io->in->readU8(); };
  conn->setHandler(&handler, true);
  runLoopIdle(*manager);
  fillUp();
  // Two passes must be enough for the flush timer to expire, the handler's read to fail and the
  // zero-length shutdown timer to delete the connection.
  manager->processEvents(0);
  manager->processEvents(0);
  EXPECT_TRUE(gone);
  EXPECT_EQ(handler.closedCalls, 1);
}

// The flush timer of a connection shut down without telling its handler gives up quietly.
TEST_F(FdIoTest, ShutdownWithoutTellingWhileTheFlushTimerRuns) {
  testsupport::ParamOverride timeout("LazyFlushTimeout", "0");
  sockets.setSendBuffer(0, 4096);
  conn->setHandler(&handler, true);
  runLoopIdle(*manager);
  fillUp();
  // The flush timer may now expire on a connection that has no handler; the shutdown must still
  // complete, and without a call to closed().
  conn->shutdown(false, false);
  runLoopIdle(*manager);
  EXPECT_TRUE(gone);
  EXPECT_EQ(handler.closedCalls, 0);
}

TEST_F(FdIoTest, WriteThatGetsThroughStopsTheCount) {
  testsupport::ParamOverride timeout("LazyFlushTimeout", "1");
  sockets.setSendBuffer(0, 4096);
  conn->setHandler(&handler, true);
  runLoopIdle(*manager);
  fillUp();
  // The peer reads again: the pending bytes go out and the flush timer stops.
  ASSERT_TRUE(runLoopUntil(*manager, [&] {
    drainPeer();
    return conn->out->pendingBytes() == 0;
  }));
  // Waiting 1500 ms goes past the one-second time-out, so a timer left running would show up as a
  // deletion.
  EXPECT_FALSE(runLoopUntil(*manager, [&] { return gone; }, 1500));
}

TEST_F(FdIoTest, FlushingShutdownDeliversEverythingFirst) {
  sockets.setSendBuffer(0, 4096);
  conn->setHandler(&handler, true);
  std::string sent;
  // The lines come to 39850 bytes, far more than the send buffer asked for, and numbering them
  // makes lost or reordered output visible in the comparison.
  for (int i = 0; i < 4096; ++i)
    sent += "line " + std::to_string(i) + "\n";
  conn->out->writeBytes(sent.data(), static_cast<int>(sent.size()));
  conn->out->flush();
  // The shutdown is requested right after the flush, so what the socket did not take has to be
  // sent by the loop before the deletion.
  conn->shutdown(true, true);
  std::string got;
  ASSERT_TRUE(runLoopUntil(*manager, [&] {
    got += drainPeer();
    return gone;
  }));
  got += drainPeer();
  EXPECT_EQ(got, sent);
  EXPECT_EQ(handler.closedCalls, 1);
}

TEST_F(FdIoTest, WriteSideShutsDownOnceOutputIsDelivered) {
  sockets.setSendBuffer(0, 4096);
  conn->setHandler(&handler, true);
  std::string sent(200000, 'z');
  conn->out->writeBytes(sent.data(), static_cast<int>(sent.size()));
  conn->out->flush();
  conn->out->shutdownWrite();  // bytes are pending: the write side closes once they are out
  std::string got;
  char c;
  ASSERT_TRUE(runLoopUntil(*manager, [&] {
    got += drainPeer();
    // The probing read is reached only after all 200000 bytes have arrived, so it cannot swallow
    // one of them. It gives -1 until the write side closes, then 0.
    return got.size() == sent.size() && read(sockets.fd[1], &c, 1) == 0;
  }));
  // Reading goes on.
  sockets.send(1, "r", 1);
  // Closing the write side must leave read interest alone, so a byte from the peer still reaches
  // the handler.
  ASSERT_TRUE(runLoopUntil(*manager, [&] { return handler.received == "r"; }));
  EXPECT_FALSE(gone);
}

TEST_F(FdIoTest, RemovingTheHandlerMakesTheStreamsBlocking) {
  conn->setHandler(&handler, true);
  runLoopIdle(*manager);
  conn->setHandler(nullptr, true);
  std::thread peer([this] {
    // The delay makes the read below start with no data there. A stream left in non-blocking mode
    // would throw instead of waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sockets.send(1, "\x01\x02\x03\x04", 4);
  });
  EXPECT_EQ(conn->in->readU32(), 0x01020304u);  // waits for the peer
  peer.join();
  conn->out->writeBytes("ok", 2);
  conn->out->flush();
  EXPECT_EQ(drainPeer(), "ok");
}

TEST_F(FdIoTest, ManagerDestroyedCompletesAShutdown) {
  conn->setHandler(&handler, true);
  conn->shutdown(false, true);
  // No pass runs after the shutdown request, so the manager's destructor has to trigger both
  // closed() and the deletion.
  manager.reset();
  EXPECT_TRUE(gone);
  EXPECT_EQ(handler.closedCalls, 1);
}

TEST_F(FdIoTest, SavedStateCarriesFlagsAndUnreadBytes) {
  conn->flags.insert("secureTransport");
  conn->flags.insert("a");
  sockets.send(1, "rest", 4);
  // The first byte is consumed and "est" stays in the buffer, where the socket can no longer
  // supply it; saveState() has to carry it.
  conn->in->readU8();  // buffers all four bytes
  rdr::MemOutStream saved(-1, 0);
  conn->saveState(saved);

  bool otherGone = false;
  testsupport::SocketPair other;
  TrackedIo* copy = new TrackedIo(other.fd[0], &otherGone);
  other.fd[0] = -1;
  rdr::MemInStream from(saved.data(), saved.length());
  copy->loadState(from);
  // The flags form a sorted set, so the order in which they were inserted does not matter.
  EXPECT_EQ(copy->flags, (std::set<std::string>{"a", "secureTransport"}));
  char got[3];
  copy->in->readBytes(got, 3);
  EXPECT_EQ(std::string(got, 3), "est");
  // The copy has no manager and is deleted right here, while otherGone is still in scope.
  copy->shutdown(false, false);
}

TEST_F(FdIoTest, SocketErrorReadsTheSocketOnce) {
  EXPECT_EQ(conn->socketError(), 0);
  // A recorded error takes precedence: the socket has none, yet the stored code is returned
  // without asking it.
  conn->setError(ECONNRESET);
  EXPECT_EQ(conn->socketError(), ECONNRESET);
}

using FdIoDeathTest = FdIoTest;

TEST_F(FdIoDeathTest, BrokenInvariantsAbort) {
  // The fixture's connection already has a descriptor, so a second open() must abort whatever its
  // arguments are.
  EXPECT_DEATH(conn->open(0, false, -1, -1, false), "fd < 0");
  // No handler was attached and so there is no manager; a request to tell the handler has no loop
  // to deliver it.
  EXPECT_DEATH(conn->shutdown(false, true), "!tellHandler");
  // Overrides what Io needs to be instantiated but leaves out markReadable(), so the call below
  // reaches the base version, which aborts.
  struct Bare : io::Io {
    void setHandler(io::IoHandler*, bool) override {}
    void shutdown(bool, bool) override {}
    const char* displayName() override { return ""; }
    const char* peerEndpoint() override { return ""; }
    const char* peerAddress() override { return ""; }
    const char* myEndpoint() override { return ""; }
    void setTimeout(int) override {}
    void limitWriteWaits(int) override {}
  } bare;
  EXPECT_DEATH(bare.markReadable(), "Io::markReadable\\(\\) not implemented for this Io");
}

} // namespace
