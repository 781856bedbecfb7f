/*
 * Checks the Unix connections against real sockets, mostly at paths in a temporary folder.
 * Listener plays the server, IoPtr shuts each wrapped connection down at the end of its scope, and
 * errorOf turns a thrown SystemException into its errno for comparison. Many tests never accept,
 * because a connect to a listening socket succeeds as soon as it is queued. The tests for another
 * user's credentials and for inherited descriptors depend on who owns each descriptor, as a
 * wrapped one is closed by its connection.
 */
#include "base/os/unix/UnixIo.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "base/io/FdSelectManager.h"
#include "base/plat/Exception.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/SocketPair.h"
#include "testsupport/TempDir.h"

namespace {

// A listening Unix stream socket at a path; the connections it accepts are closed with it.
class Listener {
public:
  explicit Listener(const std::string& path) : path(path) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // Copies at most 107 bytes into the zeroed address, so the path stays terminated.
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0 || listen(fd, 8) < 0)
      throw std::runtime_error("listen " + path);
  }
  // Closes the sockets but leaves the socket file at the path, which the tests of stale paths rely
  // on.
  ~Listener() {
    for (int c : accepted)
      close(c);
    close(fd);
  }
  // Blocks until a client connects. A caller that hands the descriptor to a connection must take
  // it out of accepted, or it would be closed twice.
  int acceptOne() {
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    accepted.push_back(c);
    return c;
  }

  std::string path;
  int fd;
  std::vector<int> accepted;
};

// Shuts a connection down when the test ends.
struct Ended {
  // UnixIo's destructor is protected, so the pointer ends a connection through shutdown instead of
  // delete.
  void operator()(io::Io* io) const { io->shutdown(false, false); }
};
using IoPtr = std::unique_ptr<io::Io, Ended>;

// Gives 0 when fn throws nothing; exceptions of other types pass through to the test.
int errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (plat::SystemException& e) {
    return e.errorCode;
  }
  return 0;
}

class UnixIoTest : public ::testing::Test {
protected:
  testsupport::TempDir dir;
};

TEST_F(UnixIoTest, ConnectingNamesTheClientPathAndPeerUid) {
  // The name holds a percent sign, which the endpoint text must escape as %25, and a blank, which
  // it must leave alone.
  Listener listener(dir / "a%b c");
  IoPtr conn(new os::UnixIo(listener.path.c_str(), -1, false));
  EXPECT_EQ(std::string(conn->displayName()),
            "<unix-client-" + listener.path + "-uid-" + std::to_string(getuid()) + ">");
  EXPECT_EQ(conn->flags.count("secureTransport"), 1u);
  const char* endpoint = conn->peerEndpoint();
  EXPECT_EQ(std::string(endpoint), "[unix:" + dir.path() + "/a%25b c]");
  EXPECT_EQ(conn->peerEndpoint(), endpoint);  // cached
  // The descriptor is close-on-exec and non-blocking.
  auto* unixIo = static_cast<os::UnixIo*>(conn.get());
  EXPECT_TRUE(fcntl(unixIo->fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(unixIo->fd, F_GETFL) & O_NONBLOCK);
}

TEST_F(UnixIoTest, PathLengthLimit) {
  std::string base = dir.path() + "/";
  // Fills the path up to exactly 107 bytes: a base of 20 bytes would get 87 letters.
  std::string fits = base + std::string(107 - base.size(), 'p');
  Listener listener(fits);
  IoPtr conn(new os::UnixIo(fits.c_str(), -1, false));
  // "<unix-" takes up positions 0 to 5, so "client" starts at 6.
  EXPECT_EQ(std::string(conn->displayName()).find("client"), 6u);

  // dup returns the lowest free descriptor, so getting the same number before and after the failed
  // call shows that none stayed open.
  int before = dup(0);
  close(before);
  EXPECT_EQ(errorOf([&] { os::connectUnix((fits + "q").c_str(), false, false); }), ENAMETOOLONG);
  int after = dup(0);
  close(after);
  EXPECT_EQ(before, after);  // no socket was made
}

TEST_F(UnixIoTest, ConnectFailures) {
  EXPECT_EQ(errorOf([&] { os::connectUnix((dir / "none").c_str(), false, false); }), ENOENT);
  { Listener gone(dir / "stale"); }  // the path stays, nobody listens
  EXPECT_EQ(errorOf([&] { os::connectUnix((dir / "stale").c_str(), false, false); }), ECONNREFUSED);
  // The constructor lets connectUnix's exception through unchanged, with the failed call's name in
  // front of the error text.
  try {
    new os::UnixIo((dir / "none").c_str(), -1, false);
    FAIL();
  } catch (plat::SystemException& e) {
    EXPECT_STREQ(e.message, "connect: No such file or directory (2)");
  }
}

TEST_F(UnixIoTest, Probe) {
  Listener listener(dir / "live");
  EXPECT_TRUE(os::UnixIo::probe(listener.path.c_str(), false));
  EXPECT_FALSE(os::UnixIo::probe((dir / "none").c_str(), false));
  { Listener gone(dir / "stale"); }
  EXPECT_FALSE(os::UnixIo::probe((dir / "stale").c_str(), false));
}

TEST_F(UnixIoTest, PeerCredentialsOfAnotherUser) {
  Listener listener(dir / "cred");
  // The other user needs search permission on the folder and write permission on the socket file
  // to connect.
  chmod(dir.path().c_str(), 0777);
  chmod(listener.path.c_str(), 0777);
  // Holds the child in its read until the parent has finished its checks and writes a byte.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = testsupport::startChild([&] {
    // The group changes first: once the uid is given up, the process may no longer change its
    // group ids.
    if (setresgid(testsupport::unusedUid, testsupport::unusedUid, testsupport::unusedUid) != 0 ||
        setresuid(testsupport::unusedUid, testsupport::unusedUid, testsupport::unusedUid) != 0)
      return 126;
    int fd = os::connectUnix(listener.path.c_str(), false, false);
    char c;
    return read(ready[0], &c, 1) == 1 && fd >= 0 ? 0 : 1;  // stays connected until told
  });
  int server = listener.acceptOne();
  // The connection made next owns this descriptor, so the listener must not close it as well.
  listener.accepted.pop_back();
  IoPtr conn(new os::UnixIo(nullptr, server, false));
  auto* unixIo = static_cast<os::UnixIo*>(conn.get());
  EXPECT_EQ(unixIo->getPeerEuid(), testsupport::unusedUid);
  EXPECT_NO_THROW(unixIo->namedPipeCredCheck(testsupport::unusedUid));
  try {
    // The test's own uid differs from the child's, so the check must refuse it with a plain
    // Exception rather than a SystemException.
    unixIo->namedPipeCredCheck(getuid());
    ADD_FAILURE();
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.message, "namedPipeCredCheck: uid mismatch");
  }
  EXPECT_EQ(std::string(conn->displayName()),
            "<unix-server-anon-uid-" + std::to_string(testsupport::unusedUid) + ">");
  EXPECT_STREQ(conn->peerEndpoint(), "");  // the client's socket has no path
  ASSERT_EQ(write(ready[1], "x", 1), 1);
  EXPECT_EQ(testsupport::waitChild(child).code, 0);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(UnixIoTest, CredentialsOfANonSocketFail) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[1]);
  // Built over a pipe, the connection has no peer credentials to show.
  IoPtr conn(new os::UnixIo("pipe", fds[0], false));
  // Unreadable credentials do not fail the constructor; the name just lacks its uid part. Asking
  // for the uid directly does throw.
  EXPECT_STREQ(conn->displayName(), "<unix-server-pipe>");
  EXPECT_EQ(errorOf([&] { static_cast<os::UnixIo*>(conn.get())->getPeerEuid(); }), ENOTSOCK);
}

TEST(UnixEndpointText, EscapesEveryPartOfThePath) {
  struct Case {
    const char* path;
    const char* text;
  } cases[] = {
      {"/tmp/s", "[unix:/tmp/s]"},
      {"/a b/c%d", "[unix:/a b/c%25d]"},
      {"//x:y/", "[unix://x%3Ay/]"},
  };
  // In the last case the empty parts around the slashes survive: "//x:y/" splits into "", "",
  // "x:y" and "", and only the colon changes, to %3A.
  for (const Case& c : cases)
    EXPECT_STREQ(os::unixEndpointText(c.path).get(), c.text);
}

class WrapInheritedFd : public ::testing::Test {
protected:
  // Wraps fd and returns the connection's display name; the descriptor becomes close-on-exec.
  std::string wrappedName(int fd) {
    // Clears close-on-exec first, so that finding it set afterwards proves that wrapInheritedFd
    // did it.
    int flags = fcntl(fd, F_GETFD);
    fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
    IoPtr conn(os::wrapInheritedFd(fd));
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    // The name is copied into the returned string before conn shuts down. The descriptor goes with
    // the connection, so callers must not close it again.
    return conn->displayName();
  }
  std::string plainName(int fd) { return "<fd" + std::to_string(fd) + ">"; }
};

TEST_F(WrapInheritedFd, UnixStreamSocketBecomesUnixIo) {
  testsupport::SocketPair pair;
  EXPECT_EQ(wrappedName(pair.fd[0]), "<unix-server-anon-uid-" + std::to_string(getuid()) + ">");
  // The connection owned this end and has been shut down, so the pair must no longer refer to it.
  pair.fd[0] = -1;
}

TEST_F(WrapInheritedFd, OtherDescriptorsBecomePlainConnections) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(wrappedName(fds[0]), plainName(fds[0]));
  close(fds[1]);

  int dgram[2];
  // Same family as the stream pair above, so this shows that the socket type decides too.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, dgram), 0);
  EXPECT_EQ(wrappedName(dgram[0]), plainName(dgram[0]));
  close(dgram[1]);
}

TEST_F(WrapInheritedFd, TcpSocketBecomesTcpIo) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The port was left at zero, so the kernel picks a free one, and getsockname below reads it back
  // for the expected name.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(os::socketFamily(client), AF_INET);
  EXPECT_EQ(os::socketType(client), SOCK_STREAM);
  // The name shows the peer's address, so the port is the listener's, turned back from network
  // byte order.
  EXPECT_EQ(wrappedName(client), "127.0.0.1::" + std::to_string(ntohs(addr.sin_port)) + " (TCP)");
  close(listener);
}

TEST(SocketProbes, TellKindsApart) {
  testsupport::SocketPair pair;
  EXPECT_TRUE(os::isSocketFd(pair.fd[0]));
  EXPECT_EQ(os::socketType(pair.fd[0]), SOCK_STREAM);
  EXPECT_EQ(os::socketFamily(pair.fd[0]), AF_UNIX);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(os::isSocketFd(fds[0]));
  // SO_TYPE fails on a pipe just as it does on an invalid descriptor, and both give -1.
  EXPECT_EQ(os::socketType(fds[0]), -1);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(os::socketType(-1), -1);
  EXPECT_EQ(os::socketFamily(-1), -1);
}

} // namespace
