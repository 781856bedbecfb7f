/*
 * Writes through FdOutStream into one end of a socket pair and controls how fast the other end is
 * read. A small send buffer and non-blocking mode make the descriptor fill up soon, which brings
 * out growth, time-outs and partial delivery. Recorder counts the callbacks, and drain empties the
 * peer end to make room again.
 */
#include "base/rdr/FdOutStream.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "base/rdr/Exceptions.h"
#include "base/rdr/FdInStream.h"
#include "testsupport/SocketPair.h"

namespace {

using testsupport::SocketPair;

struct Recorder : rdr::FdOutStream::Callback {
  void written(rdr::FdOutStream*, bool wroteNothing) override {
    ++writes;
    nothingWritten += wroteNothing;
  }
  bool writeShutdown(rdr::FdOutStream*) override {
    ++shutdowns;
    return true;
  }
  void writeFailed(rdr::FdOutStream*, int error) override { errors.push_back(error); }
  int writes = 0;
  int nothingWritten = 0;
  int shutdowns = 0;
  std::vector<int> errors;
};

struct FdOutStreamTest : ::testing::Test {
  FdOutStreamTest() {
    sockets.setNonBlocking(0);
    sockets.setSendBuffer(0, 4096);
  }
  // Reads whatever the peer end holds now.
  std::vector<uint8_t> drain() {
    // Without this the loop below would hang in read() once the socket is empty, instead of ending
    // on -1.
    sockets.setNonBlocking(1);
    std::vector<uint8_t> got;
    uint8_t buf[65536];
    ssize_t n;
    while ((n = read(sockets.fd[1], buf, sizeof(buf))) > 0)
      got.insert(got.end(), buf, buf + n);
    return got;
  }
  SocketPair sockets;
};

TEST_F(FdOutStreamTest, StalledPeerGrowsTheBufferThenTimesOut) {
  rdr::FdOutStream out(sockets.fd[0], 131072);
  out.timeoutMs = 50;
  std::vector<int> sizes = {out.getBufSize()};
  std::vector<uint8_t> sent;
  try {
    for (uint32_t i = 0;; ++i) {
      out.writeU32(i);
      // Records the value with its highest byte first, as writeU32 sends it. The value that fails
      // is never recorded, because the exception leaves the loop before this.
      for (int shift = 24; shift >= 0; shift -= 8)
        sent.push_back(uint8_t(i >> shift));
      if (out.getBufSize() != sizes.back())
        sizes.push_back(out.getBufSize());
      // Stops the test at 4 MiB should the stream never time out.
      ASSERT_LT(sent.size(), 1u << 22);
    }
  } catch (plat::TimedOut&) {
  }
  EXPECT_EQ(sizes, (std::vector<int>{16384, 32768, 65536, 131072}));
  // The write failed because fewer than 4 bytes were free.
  EXPECT_GT(out.pendingBytes(), 131072 - 4);

  // The bytes are intact once the peer reads again, and a blocking flush delivers the rest.
  std::vector<uint8_t> got;
  // Uses the blocking peer end and stops by count, as no end of stream comes. got is compared only
  // after the join.
  std::thread reader([&] {
    rdr::FdInStream in(sockets.fd[1], -1);
    in.rewindable = false;
    while (got.size() < sent.size())
      got.push_back(in.readU8());
  });
  // The 50 ms from above could run out while the reader catches up.
  out.timeoutMs = 30000;
  out.flush();
  reader.join();
  EXPECT_EQ(got, sent);
}

TEST_F(FdOutStreamTest, CallbackHearsOfEveryWriteAndOfShutdown) {
  Recorder recorder;
  rdr::FdOutStream out(sockets.fd[0]);
  out.callback = &recorder;
  out.setNonBlocking(true);
  std::vector<uint8_t> block(100000, 'z');
  out.writeBytes(block.data(), static_cast<int>(block.size()));
  out.flush();
  EXPECT_GT(out.pendingBytes(), 0);
  EXPECT_GT(recorder.nothingWritten, 0);
  EXPECT_GT(recorder.writes, recorder.nothingWritten);

  // With bytes pending the socket stays open for writing.
  EXPECT_TRUE(out.shutdownWrite());
  EXPECT_EQ(recorder.shutdowns, 1);
  size_t received = drain().size();
  EXPECT_LT(received, block.size());
  // -1 with EAGAIN means empty but still open; a closed write side would give 0, as it does at the
  // end of the test.
  EXPECT_EQ(read(sockets.fd[1], block.data(), 1), -1);
  EXPECT_EQ(errno, EAGAIN);

  // Each failed attempt means the socket is full, so draining the peer makes room for the next
  // one.
  while (!out.writePending(false))
    received += drain().size();
  out.shutdownWrite();
  EXPECT_EQ(recorder.shutdowns, 2);
  received += drain().size();
  EXPECT_EQ(received, block.size());
  EXPECT_EQ(read(sockets.fd[1], block.data(), 1), 0);
}

// A peer that takes a little at a time satisfies every single wait, yet the waits together stay
// within the budget: then the flush gives up with the rest pending, and later writes wait no more.
TEST_F(FdOutStreamTest, TheWaitsOfAllWritesShareOneBudget) {
  rdr::FdOutStream out(sockets.fd[0]);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    char buf[1024];
    while (!stop) {
      // MSG_DONTWAIT lets the thread come back to check stop even when nothing arrives.
      ssize_t ignored = recv(sockets.fd[1], buf, sizeof(buf), MSG_DONTWAIT);
      (void)ignored;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // Delivered at that pace, it would take minutes.
  std::vector<uint8_t> block(4 << 20, 'b');
  // 4 MiB is well below the default maximum, so the stream buffers what the socket refuses and the
  // budget starts with plenty pending.
  out.writeBytes(block.data(), static_cast<int>(block.size()));
  out.limitWaits(200);
  EXPECT_THROW(out.flush(), plat::TimedOut);
  EXPECT_TRUE(out.timedOut);
  EXPECT_GT(out.pendingBytes(), 0);
  out.timedOut = false;
  // The deadline has passed, so waitMs gives 0 and the first full socket times out, whatever the
  // flag said before.
  EXPECT_THROW(out.flush(), plat::TimedOut);
  stop = true;
  reader.join();
}

TEST_F(FdOutStreamTest, DestructorOffersThePendingBytesOnce) {
  {
    rdr::FdOutStream out(sockets.fd[0]);
    // Four bytes do not fill the window, so nothing reaches the socket before the destructor runs.
    out.writeBytes("tail", 4);
  }
  std::vector<uint8_t> got = drain();
  EXPECT_EQ(std::string(got.begin(), got.end()), "tail");
}

TEST_F(FdOutStreamTest, WriteErrorsAreSystemExceptions) {
  struct sigaction ignore = {}, old;
  ignore.sa_handler = SIG_IGN;
  // By default SIGPIPE would end the process on a write to a closed peer; ignored, the write fails
  // with EPIPE.
  sigaction(SIGPIPE, &ignore, &old);
  sockets.closeEnd(1);
  Recorder recorder;
  {
    rdr::FdOutStream out(sockets.fd[0]);
    out.callback = &recorder;
    out.writeU8(1);
    try {
      out.flush();
      FAIL();
    } catch (plat::SystemException& e) {
      EXPECT_EQ(e.errorCode, EPIPE);
      EXPECT_EQ(strncmp(e.message, "write: ", 7), 0);
    }
  }
  // The owner hears of the failure before the writer does.
  EXPECT_EQ(recorder.errors, std::vector<int>{EPIPE});
  // Restored only after the stream is gone, since its destructor writes to the closed peer once
  // more.
  sigaction(SIGPIPE, &old, nullptr);
}

} // namespace
