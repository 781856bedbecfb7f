/*
 * Exercises the socket helpers against the real kernel, reading options, flags and limits back
 * from the descriptors instead of relying on return values alone. Tests that depend on the
 * one-time preparation run in a fresh process, and the one that turns the close-on-exec flag off
 * for good runs in a forked child, so neither disturbs the others. The remaining tests share this
 * process and its DSCP setting, which the DSCP test puts back to 0.
 */
#include "base/os/unix/SocketUtil.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/io/IpInfo.h"
#include "base/plat/Exception.h"
#include "base/plat/unix/osutil.h"
#include "testsupport/ForkedChild.h"

namespace {

using testsupport::runInChild;

bool isCloseOnExec(int fd) {
  return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

sighandler_t sigpipeHandler() {
  struct sigaction sa;
  sigaction(SIGPIPE, nullptr, &sa);
  return sa.sa_handler;
}

rlim_t softFileLimit() {
  rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// A failed query comes back as a negative errno, so a failing comparison shows the reason and
// cannot be mistaken for an expected option value.
int intOption(int sock, int level, int option) {
  int value = -1;
  socklen_t len = sizeof(value);
  if (getsockopt(sock, level, option, &value, &len) != 0)
    return -errno;
  return value;
}

// The tests bind to port 0, for which the kernel picks a free port; this finds out which.
int boundPort(int sock) {
  sockaddr_storage addr;
  socklen_t len = sizeof(addr);
  getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);  // same offset for IPv6
}

// Only the start of the message is compared, since the rest may vary with the system. A call that
// does not throw is a failure too.
void expectSystemError(const std::function<void()>& call, const char* operation, int err) {
  try {
    call();
    ADD_FAILURE() << "no exception for " << operation;
  } catch (const plat::SystemException& e) {
    EXPECT_EQ(e.errorCode, err);
    EXPECT_EQ(strncmp(e.message, operation, strlen(operation)), 0) << e.message;
  }
}

// Runs body in a new run of this test program that goes straight to the calling test: the
// process is prepared once, and a forked child would inherit the preparation that earlier tests
// of this program made.
void expectInFreshProcess(const std::function<int()>& body) {
  // The style is a global flag of the test library, so it is put back for whatever runs next. The
  // threadsafe style is the one that executes the program anew instead of only forking.
  std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _exit ends the child without running exit handlers or static destructors. The body's result
  // becomes the exit code, so a nonzero number tells which step failed.
  EXPECT_EXIT(_exit(body()), ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

// The first socket prepares the process: SIGPIPE ignored and at most 1024 open files; the child
// about to exec gets both back as the process found them.
TEST(SocketUtil, PreparationAndRestoreForAChild) {
  expectInFreshProcess([] {
    signal(SIGPIPE, SIG_DFL);
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    // Starting above 1024 makes both the cap and its removal visible.
    limit.rlim_cur = 4096;
    // Raising the hard limit needs privilege; where that is refused, the body ends with 1.
    if (limit.rlim_max < 4096)
      limit.rlim_max = 4096;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
      return 1;
    // No explicit preparation: createSocket has to trigger it by itself.
    int sock = os::createSocket(AF_UNIX, SOCK_STREAM, 0);
    if (sock < 0 || sigpipeHandler() != SIG_IGN || softFileLimit() != 1024)
      return 2;
    os::restoreSocketDefaults(true);
    if (sigpipeHandler() != SIG_DFL || softFileLimit() != 4096)
      return 3;
    return 0;
  });
}

TEST(SocketUtil, PreparationKeepsAnyOtherSigpipeAction) {
  struct Case {
    sighandler_t before;
    sighandler_t after;
  };
  static void (*const handler)(int) = [](int) {};
  // Of the three starting actions only the default one may be replaced.
  for (Case c : {Case{SIG_IGN, SIG_IGN}, Case{handler, handler}, Case{SIG_DFL, SIG_IGN}}) {
    expectInFreshProcess([&] {
      signal(SIGPIPE, c.before);
      os::ensureSocketUtil();
      if (sigpipeHandler() != c.after)
        return 1;
      os::ensureSocketUtil();  // only once: a handler set meanwhile stays
      signal(SIGPIPE, SIG_DFL);
      os::ensureSocketUtil();
      // A second preparation would have found the default action and ignored SIGPIPE again, giving
      // 2.
      if (sigpipeHandler() != SIG_DFL)
        return 2;
      os::restoreSocketDefaults(false);  // a launched child always starts with the default
      return sigpipeHandler() == SIG_DFL ? 0 : 3;
    });
  }
}

TEST(SocketUtil, EveryNewDescriptorIsCloseOnExec) {
  int sock = os::createSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  EXPECT_TRUE(isCloseOnExec(sock));

  int pair[2];
  os::createSocketPair(pair);
  EXPECT_TRUE(isCloseOnExec(pair[0]));
  EXPECT_TRUE(isCloseOnExec(pair[1]));
  // A byte written to one end and read from the other shows that the two are connected, not merely
  // open.
  EXPECT_EQ(write(pair[0], "x", 1), 1);
  char c = 0;
  EXPECT_EQ(read(pair[1], &c, 1), 1);

  int fds[2];
  os::createPipe(fds);
  EXPECT_TRUE(isCloseOnExec(fds[0]));
  EXPECT_TRUE(isCloseOnExec(fds[1]));
  EXPECT_EQ(write(fds[1], "y", 1), 1);
  EXPECT_EQ(read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');

  // The number stays the same while what it refers to changes: after the call, target is a second
  // descriptor for pair[0]'s socket, so what is written to it arrives at pair[1].
  int target = fds[0];
  os::dup2NonInheritable(pair[0], target);  // replaces the pipe's read end
  EXPECT_TRUE(isCloseOnExec(target));
  EXPECT_EQ(write(target, "z", 1), 1);
  EXPECT_EQ(read(pair[1], &c, 1), 1);
  EXPECT_EQ(c, 'z');

  // fds[0] is missing here because target is the same number and must be closed only once.
  for (int fd : {sock, pair[0], pair[1], target, fds[1]})
    close(fd);
}

// Without SOCK_CLOEXEC (here: a protocol that the kernel refuses with the flag and without it)
// the flag is dropped for good and sockets are made close-on-exec in a second step.
TEST(SocketUtil, FallbackWhenTheCloexecFlagIsRefused) {
  // Forked because the refusal changes process-wide state that later tests would inherit.
  auto end = runInChild([] {
    errno = 0;
    // The first attempt fails with EPROTONOSUPPORT, which switches the flag off; the retry without
    // it fails the same way and supplies the errno checked here.
    if (os::createSocket(AF_INET, SOCK_STREAM, IPPROTO_UDP) != -1 || errno != EPROTONOSUPPORT)
      return 1;
    // Valid requests now, which go straight to the two-step path.
    int sock = os::createSocket(AF_UNIX, SOCK_STREAM, 0);
    int pair[2];
    os::createSocketPair(pair);
    return sock >= 0 && isCloseOnExec(sock) && isCloseOnExec(pair[0]) && isCloseOnExec(pair[1])
               ? 0
               : 2;
  });
  EXPECT_EQ(end.code, 0);
}

TEST(SocketUtil, Dup2Failures) {
  int fds[2];
  os::createPipe(fds);
  expectSystemError([&] { os::dup2NonInheritable(fds[0], fds[0]); }, "dup2", EINVAL);
  // Descriptor 1000 is taken to be unopened. EBADF is not ENOSYS, so the dup2 fallback is not
  // tried.
  expectSystemError([&] { os::dup2NonInheritable(1000, fds[0]); }, "dup2", EBADF);
  // Cleared so that the EINVAL below can only come from this call.
  errno = 0;
  EXPECT_FALSE(os::tryDup2NonInheritable(fds[1], fds[1]));
  EXPECT_EQ(errno, EINVAL);
  close(fds[0]);
  close(fds[1]);
}

TEST(SocketUtil, BindConnectAccept) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family);
    int listener = os::bindSocket(io::IpInfo(0, true, family), SOCK_STREAM, false);
    EXPECT_TRUE(isCloseOnExec(listener));
    EXPECT_EQ(intOption(listener, SOL_SOCKET, SO_REUSEADDR), 1);
    if (family == AF_INET6) {
      EXPECT_EQ(intOption(listener, IPPROTO_IPV6, IPV6_V6ONLY), 1);
    }
    ASSERT_EQ(listen(listener, 4), 0);
    io::IpInfo target(boundPort(listener), true, family);

    // Connecting before any accept works in one thread because the kernel completes connections
    // into the listen queue, which has room for both.
    int blocking = os::connectSocket(target, SOCK_STREAM, true);
    int pending = os::connectSocket(target, SOCK_STREAM, false);
    EXPECT_EQ(fcntl(pending, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
    // The listener still blocks, so these calls wait if the second connection is not complete yet.
    int first = os::acceptSocket(listener);
    int second = os::acceptSocket(listener);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_TRUE(isCloseOnExec(first));
    // The blocking connect finished before the other began, so its peer is the first one accepted.
    EXPECT_EQ(write(blocking, "a", 1), 1);
    char c = 0;
    EXPECT_EQ(read(first, &c, 1), 1);

    // With a blocking listener the next accept would wait forever on the empty queue.
    os::setBlocking(listener, false);
    EXPECT_EQ(os::acceptSocket(listener), -1);  // nothing waiting: not an error

    for (int fd : {listener, blocking, pending, first, second})
      close(fd);
  }
}

// dup returns the lowest unused number, so equal results before and after a failing call show that
// it left no low descriptor open. Descriptor 0 has to be open for this.
int lowestFreeFd() {
  int fd = dup(0);
  close(fd);
  return fd;
}

TEST(SocketUtil, BindAndConnectFailuresCloseTheSocket) {
  int listener = os::bindSocket(io::IpInfo(0, true, AF_INET), SOCK_STREAM, false);
  ASSERT_EQ(listen(listener, 1), 0);
  io::IpInfo taken(boundPort(listener), true, AF_INET);
  int freeFd = lowestFreeFd();
  // SO_REUSEADDR, which bindSocket sets on streams, does not let a second socket take a port that
  // is being listened on.
  expectSystemError([&] { os::bindSocket(taken, SOCK_STREAM, false); }, "bind", EADDRINUSE);
  EXPECT_EQ(lowestFreeFd(), freeFd);

  close(listener);  // nothing listens on the port now
  // Measured again, since closing the listener may have freed a lower number.
  freeFd = lowestFreeFd();
  expectSystemError([&] { os::connectSocket(taken, SOCK_STREAM, true); }, "connect", ECONNREFUSED);
  EXPECT_EQ(lowestFreeFd(), freeFd);
}

TEST(SocketUtil, BufferSizes) {
  int sock = os::createSocket(AF_INET, SOCK_DGRAM, 0);
  int current = intOption(sock, SOL_SOCKET, SO_RCVBUF);
  // The next check needs a buffer that is already larger than the 4096 it asks for.
  ASSERT_GT(current, 4096);
  EXPECT_EQ(os::setSocketBufferSize(sock, 4096, SO_RCVBUF, "SO_RCVBUF"), current);  // already larger
  int raised = os::setSocketBufferSize(sock, current + 65536, SO_RCVBUF, "SO_RCVBUF");
  // The kernel may cap the request, so the exact size is left open; it just must not fall, and
  // must match what the socket reports.
  EXPECT_GE(raised, current);
  EXPECT_EQ(raised, intOption(sock, SOL_SOCKET, SO_RCVBUF));
  os::setSendBufferSize(sock, 8192);
  close(sock);
  // The size is queried before it is set, so a bad descriptor is reported under getsockopt.
  expectSystemError([] { os::setRecvBufferSize(1000, 1); }, "getsockopt(SO_RCVBUF)", EBADF);
}

TEST(SocketUtil, DscpMarksIpSocketsOnly) {
  os::setDscp(46);
  int v4 = os::bindSocket(io::IpInfo(0, true, AF_INET), SOCK_DGRAM, false);
  int v6 = os::bindSocket(io::IpInfo(0, true, AF_INET6), SOCK_DGRAM, false);
  // 46 shifted past the two ECN bits is 46 * 4 = 184.
  EXPECT_EQ(intOption(v4, IPPROTO_IP, IP_TOS), 184);
  EXPECT_EQ(intOption(v6, IPPROTO_IPV6, IPV6_TCLASS), 184);
  int pair[2];
  os::createSocketPair(pair);
  os::applyDscp(pair[0]);  // a Unix-domain socket is left alone
  os::applyDscpIfOpen(-1);
  // The value is process-wide, so it is reset here; sockets marked earlier keep their mark.
  os::setDscp(0);
  int unmarked = os::bindSocket(io::IpInfo(0, true, AF_INET), SOCK_DGRAM, false);
  EXPECT_EQ(intOption(unmarked, IPPROTO_IP, IP_TOS), 0);
  for (int fd : {v4, v6, pair[0], pair[1], unmarked})
    close(fd);
}

TEST(SocketUtil, PathMtuDiscovery) {
  int v4 = os::createSocket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_TRUE(os::setPmtuDiscovery(v4, AF_INET, true));
  // Probe is tried first, so a kernel that supports it never reaches the do fallback.
  EXPECT_EQ(intOption(v4, IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_PROBE);
  EXPECT_TRUE(os::setPmtuDiscovery(v4, AF_INET, false));
  EXPECT_EQ(intOption(v4, IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_DONT);
  int v6 = os::createSocket(AF_INET6, SOCK_DGRAM, 0);
  EXPECT_TRUE(os::setPmtuDiscovery(v6, AF_INET6, true));
  EXPECT_EQ(intOption(v6, IPPROTO_IPV6, IPV6_MTU_DISCOVER), IPV6_PMTUDISC_PROBE);

  // Refused on a Unix-domain socket: logged; only the IPv4 form reports the failure.
  int pair[2];
  os::createSocketPair(pair);
  EXPECT_FALSE(os::setPmtuDiscovery(pair[0], AF_INET, true));
  EXPECT_TRUE(os::setPmtuDiscovery(pair[0], AF_INET6, false));
  for (int fd : {v4, v6, pair[0], pair[1]})
    close(fd);
}

} // namespace
