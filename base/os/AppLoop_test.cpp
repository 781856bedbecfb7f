/*
 * Checks the loop's exit codes, repeated runs, exceptions, exchangeable implementations and signal
 * handling. The short cases pass a lambda to childExitCode, so a check that fails inside the child
 * comes back as a number for the parent to compare. A timer started with 0 before run supplies the
 * code that executes inside the loop. The two cases that send signals start the child themselves
 * and use a pipe, because the parent must know that the loop is running before it signals.
 */
#include "base/os/AppLoop.h"

#include <csignal>
#include <functional>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/io/FdIo.h"
#include "base/io/FdSelectManager.h"
#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
#include "base/plat/Timer.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/LogCapture.h"
#include "testsupport/TimerAction.h"

// The loop uses the process-wide event manager, which is not nested and lives until exit, so
// every test runs in a child of its own.

namespace {

using testsupport::runInChild;

using testsupport::TimerAction;

// A child ended by a signal fails the expectation here; its end.code is still returned for the
// caller's own comparison.
int childExitCode(const std::function<int()>& body) {
  auto end = runInChild(body);
  EXPECT_TRUE(end.exited) << "signal " << end.signal;
  return end.code;
}

TEST(AppLoop, RunReturnsTheCodeOfTheLastQuit) {
  EXPECT_EQ(childExitCode([] {
              os::AppLoop loop;
              // Set back to false so that the timer finds it true only if run itself ended the
              // early phase.
              plat::LogSrc::earlyPhaseOver = false;
              bool earlyAtStart = true;
              TimerAction quit([&] {
                earlyAtStart = !plat::LogSrc::earlyPhaseOver;
                os::AppLoop::quit(3);
              });
              plat::Timer timer(&quit);
              timer.start(0);
              int code = loop.run();
              return earlyAtStart ? 100 : code;  // early logging ends as the loop starts
            }),
            3);
  EXPECT_EQ(childExitCode([] {
              os::AppLoop loop;
              // Both quits come from one callback, before control is back in the loop, so the
              // second code overwrites the first: 4, then 5.
              TimerAction quitTwice([] {
                os::AppLoop::quit(4);
                os::AppLoop::quit(5);
              });
              plat::Timer timer(&quitTwice);
              timer.start(0);
              return loop.run();
            }),
            5);
}

// run may be called again after it returned; a quit must happen while it runs.
TEST(AppLoop, RunAgainAfterItReturned) {
  EXPECT_EQ(childExitCode([] {
              os::AppLoop loop;
              int runs = 0;
              // The codes differ per run, 10 + 1 = 11 and 10 + 2 = 12, so a second run that
              // returned the first one's code would be noticed.
              TimerAction quit([&] { os::AppLoop::quit(10 + ++runs); });
              plat::Timer timer(&quit);
              timer.start(0);
              int first = loop.run();
              timer.start(0);
              int second = loop.run();
              return first == 11 && second == 12 && !loop.isRunning ? 0 : 1;
            }),
            0);
}

TEST(AppLoop, ExceptionLeavesRunAndEndsRunning) {
  EXPECT_EQ(childExitCode([] {
              os::AppLoop loop;
              TimerAction fail([] { throw plat::Exception("timer failed"); });
              plat::Timer timer(&fail);
              timer.start(0);
              try {
                loop.run();
              } catch (const plat::Exception&) {
                return loop.isRunning ? 1 : 0;
              }
              return 2;
            }),
            0);
}

TEST(AppLoop, EveryLoopImplementationSharesTheProcessManager) {
  EXPECT_EQ(childExitCode([] {
              os::AppLoop loop;
              os::AppLoopImpl other;
              io::FdSelectManager* shared = os::AppLoopImpl::processManager();
              auto* impl = dynamic_cast<os::AppLoopImpl*>(loop.impl.get());
              return impl && impl->manager == shared && other.manager == shared &&
                             io::FdManager::current() == shared
                         ? 0
                         : 1;
            }),
            0);
}

TEST(AppLoop, ImplementationIsExchangeable) {
  // Uses no event manager, so the 42 can only come through AppLoop's call of impl->run().
  struct CountingImpl : os::AppLoop::Impl {
    int run() override { return 42; }
    void quit() override {}
  };
  EXPECT_EQ(childExitCode([] {
              auto impl = std::make_unique<CountingImpl>();
              os::AppLoop loop(std::move(impl));
              return impl == nullptr ? loop.run() : 1;
            }),
            42);
}

// SIGINT or SIGTERM sent to a process running the loop ends it with 0, logging the signal when
// a log source is given.
TEST(AppLoop, SignalEndsTheLoopWithZero) {
  static plat::LogSrc vlog("AppLoopTest");
  struct Case {
    int signal;
    plat::LogSrc* log;
    const char* line;
  };
  for (Case c : {Case{SIGINT, &vlog, "30|Got signal SIGINT"},
                 Case{SIGTERM, &vlog, "30|Got signal SIGTERM"}, Case{SIGTERM, nullptr, nullptr}}) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      testsupport::LogRouting routing("AppLoopTest:testlog:30");
      os::AppLoop loop;
      // A leftover value other than 0, so the final 0 must come from the signal's quit(0).
      os::AppLoop::exitCode = 9;
      os::SignalHandlerApp quitter(c.log);
      os::SignalHandler::instance()->setCallback(SIGINT, &quitter, true);
      os::SignalHandler::instance()->setCallback(SIGTERM, &quitter, true);
      // Written from inside the loop: once the parent has read it, the signal finds a running loop
      // with its callbacks in place.
      TimerAction announce([&] { (void)!write(ready[1], "r", 1); });
      plat::Timer timer(&announce);
      timer.start(0);
      int code = loop.run();
      std::vector<std::string> expected;
      if (c.line)
        expected.push_back(c.line);
      // _exit ends the child here, without returning into the test runner it inherited from the
      // fork; 100 marks a log mismatch.
      _exit(testsupport::testLog().linesOf("AppLoopTest") == expected ? code : 100);
    }
    // With the parent's write end closed, a child that dies early makes read return 0 instead of
    // blocking for ever.
    close(ready[1]);
    char c1;
    ASSERT_EQ(read(ready[0], &c1, 1), 1);  // the loop is running
    close(ready[0]);
    kill(pid, c.signal);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// A peer that sends but never reads: a write that finds the connection's buffer at its limit
// waits for one write time-out, after which letting the connection go waits no more; SIGTERM
// ends that wait at once. The time-outs here are endless where a wait must not happen, so that
// a wait too many shows as a child killed by its alarm.
TEST(AppLoop, APeerThatNeverReadsHoldsTheLoopForOneWriteTimeOutAtMost) {
  struct Case {
    int writeTimeoutMs;
    int signal;
  };
  // The first case ends the wait by its 300 ms time-out, the second waits without limit until
  // SIGTERM comes.
  for (Case c : {Case{300, 0}, Case{-1, SIGTERM}}) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = testsupport::startChild([&] {
      alarm(30);
      close(ready[0]);
      int pair[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 10;
      os::AppLoop loop;
      os::AppLoop::exitCode = 9;
      os::SignalHandlerApp quitter(nullptr);
      os::SignalHandler::instance()->setCallback(SIGTERM, &quitter, true);
      struct Reader : io::IoHandler {
        void dataAvailable(io::Io*) override {}
      } reader;
      io::FdIo* conn = new io::FdIo(pair[0], true, false, -1, 65536);
      conn->setHandler(&reader, true);
      conn->setTimeout(c.writeTimeoutMs);
      bool timedOut = false;
      TimerAction flood([&] {
        (void)!write(ready[1], "r", 1);
        // 64 blocks of 65536 bytes are 4 MiB; nobody reads pair[1], so the socket fills up and a
        // write has to wait.
        std::string block(65536, 'x');
        try {
          for (int i = 0; i < 64; ++i)
            conn->out->writeBytes(block.data(), static_cast<int>(block.size()));
        } catch (const plat::TimedOut&) {
          timedOut = true;
        }
        // From here a wait would be endless, so a shutdown that still waited for the unread data
        // would run into the alarm.
        conn->setTimeout(-1);
        conn->setHandler(nullptr, false);
        conn->shutdown(false, false);
        if (!c.signal)
          os::AppLoop::quit(0);
      });
      plat::Timer timer(&flood);
      timer.start(0);
      int code = loop.run();
      // Both cases need the TimedOut exception; without it the child reports 11 whatever the loop
      // returned.
      return timedOut ? code : 11;
    });
    ASSERT_GT(pid, 0);
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    testsupport::ChildEnd end;
    if (c.signal) {
      int status = 0;
      // The ready byte is sent before the flood begins, so a signal may arrive before the write
      // waits; it is repeated every 20 ms until waitpid reports the child's end.
      while (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, c.signal);
        usleep(20000);
      }
      end.exited = WIFEXITED(status);
      end.code = WEXITSTATUS(status);
      end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    } else {
      end = testsupport::waitChild(pid);
    }
    EXPECT_TRUE(end.exited && end.code == 0)
        << "signal " << c.signal << ": exit " << end.code << ", killed by " << end.signal;
  }
}

// The four bodies break one rule each: a second loop, quit without a loop, quit before run, run
// inside run.
TEST(AppLoopDeathTest, Misuse) {
  EXPECT_DEATH(
      {
        os::AppLoop loop;
        os::AppLoop second;
      },
      "Assertion '!inst' failed at base/os/AppLoop");
  EXPECT_DEATH(os::AppLoop::quit(0), "Assertion 'inst && inst->isRunning' failed");
  EXPECT_DEATH(
      {
        os::AppLoop loop;
        os::AppLoop::quit(0);
      },
      "Assertion 'inst && inst->isRunning' failed");
  EXPECT_DEATH(
      {
        os::AppLoop loop;
        TimerAction nested([&] { loop.run(); });
        plat::Timer timer(&nested);
        timer.start(0);
        loop.run();
      },
      "Assertion '!isRunning' failed at base/os/AppLoop");
}

} // namespace
