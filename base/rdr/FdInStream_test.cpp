/*
 * Runs FdInStream over a socket pair, and FdInStreamOwn on a duplicated descriptor and a long
 * file. The fixture puts the reading end in non-blocking mode, because read() must report EAGAIN
 * for the time-outs to apply. Two tests alter process-wide state, the alarm signal and the
 * descriptor limit, and put it back when they finish.
 */
#include "base/rdr/FdInStream.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "base/rdr/Exceptions.h"
#include "testsupport/SocketPair.h"
#include "testsupport/TempDir.h"
#include "testsupport/WaitFor.h"

namespace {

using testsupport::SocketPair;

// sockets has to be declared before in, whose initialiser uses its descriptor.
struct FdInStreamTest : ::testing::Test {
  FdInStreamTest() { sockets.setNonBlocking(0); }
  SocketPair sockets;
  rdr::FdInStream in{sockets.fd[0], -1};
};

TEST_F(FdInStreamTest, NonBlockingRecordResumesFromItsCheckpoint) {
  const uint8_t record[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  sockets.send(1, record, 6);
  in.checkpoint(true);
  uint8_t got[10];
  // Only 6 of 10 bytes are there, so the read blocks and the position falls back to 0. The second
  // attempt reads the record from its first byte again.
  EXPECT_THROW(in.readBytes(got, 10), rdr::BlockException);
  EXPECT_EQ(in.pos(), 0);
  sockets.send(1, record + 6, 4);
  in.readBytes(got, 10);
  EXPECT_EQ(memcmp(got, record, 10), 0);
}

TEST_F(FdInStreamTest, BlockingReadWaitsWithinItsTimeOut) {
  in.timeoutMs = 0;
  EXPECT_THROW(in.readU8(), plat::TimedOut);

  in.timeoutMs = testsupport::waitLimitMs;
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sockets.send(1, "x", 1);
  });
  EXPECT_EQ(in.readU8(), 'x');
  late.join();

  sockets.send(1, "y", 1);
  // The flag is tested before read() is called, so this throws although a byte is waiting. That
  // byte stays in the socket for the next read.
  in.timedOut = true;
  EXPECT_THROW(in.readU8(), plat::TimedOut);
  in.timedOut = false;
  EXPECT_EQ(in.readU8(), 'y');
}

TEST_F(FdInStreamTest, EndAndErrorsOfTheDescriptor) {
  sockets.closeEnd(1);
  try {
    in.readU8();
    FAIL();
  } catch (rdr::EndOfStream& e) {
    EXPECT_STREQ(e.message, "End of IO stream");
  }
  // read() on descriptor -1 fails with EBADF, which is neither retried nor waited for.
  rdr::FdInStream bad(-1, -1);
  try {
    bad.readU8();
    FAIL();
  } catch (plat::SystemException& e) {
    EXPECT_EQ(e.errorCode, EBADF);
    EXPECT_EQ(strncmp(e.message, "read: ", 6), 0);
  }
}

// Empty but needed: the default action of SIGALRM ends the process, and an ignored signal would
// not interrupt select().
void onAlarm(int) {}

TEST_F(FdInStreamTest, SignalsDoNotCutTheWaitShort) {
  struct sigaction action = {}, old;
  action.sa_handler = onAlarm;  // no SA_RESTART: select() fails with EINTR
  sigaction(SIGALRM, &action, &old);
  // Both fields are 5000 microseconds, the repeat interval and the first delay; a zero first delay
  // would leave the timer off.
  itimerval every5ms = {{0, 5000}, {0, 5000}};
  setitimer(ITIMER_REAL, &every5ms, nullptr);

  // About a dozen alarms fall into these 60 ms. The wait has to carry on after each of them
  // instead of ending early.
  in.timeoutMs = 60;
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(in.readU8(), plat::TimedOut);
  auto waited = std::chrono::steady_clock::now() - start;

  itimerval off = {};
  // The timer stops before the old handler returns, or a late alarm could meet the default action.
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_GE(waited, std::chrono::milliseconds(60));
}

TEST_F(FdInStreamTest, DescriptorAboveSelectRangeCannotWait) {
  rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < 1100)
    GTEST_SKIP() << "descriptor limit too low";
  rlimit raised = limit;
  raised.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 1100);
  setrlimit(RLIMIT_NOFILE, &raised);
  // Gives the lowest free descriptor from 1050 up, beyond the 1024 that select() can handle.
  int high = fcntl(sockets.fd[0], F_DUPFD_CLOEXEC, 1050);
  ASSERT_GE(high, 1024);
  {
    rdr::FdInStreamOwn owner(high, -1);
    try {
      owner.readU8();
      FAIL();
    } catch (plat::SystemException& e) {
      EXPECT_EQ(e.errorCode, EMFILE);
      EXPECT_EQ(strncmp(e.message, "select: ", 8), 0);
    }
    rdr::FdInStreamOwn moved(std::move(owner));
    // The source no longer holds the descriptor, so its destructor closes nothing.
    EXPECT_EQ(owner.getFd(), -1);
  }
  EXPECT_EQ(fcntl(high, F_GETFD), -1);  // closed once, by the stream it was moved to
  setrlimit(RLIMIT_NOFILE, &limit);
}

// A file read through from its start keeps nothing behind the read position, so its length is
// not bounded by the buffer.
TEST(FdInStreamOwn, ReadsAFileManyTimesItsBufferLineByLine) {
  testsupport::TempDir dir;
  std::string text;
  for (int i = 0; i < 30000; ++i)
    text += "line " + std::to_string(i) + "\n";
  ASSERT_GT(text.size(), 10u * rdr::BufferedInStream::DefaultBufSize);
  rdr::FdInStreamOwn in(open(dir.write("long", text).c_str(), O_RDONLY | O_CLOEXEC), -1);
  plat::DString line;
  std::string read;
  for (;;) {
    // Reading ends by exception: after the last newline the next readLine meets the end of the
    // file.
    try {
      in.readLine(line, 0, nullptr, true);
    } catch (const rdr::EndOfStream&) {
      break;
    }
    read += line.str();
    read += '\n';
  }
  EXPECT_EQ(read, text);
  EXPECT_EQ(in.pos(), static_cast<int>(text.size()));
}

} // namespace
