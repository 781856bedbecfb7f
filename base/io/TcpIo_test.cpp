/*
 * Runs TcpIo on real sockets, mostly pairs connected over loopback. TcpPair owns both descriptors
 * until takeClient hands the client end to a connection, which then closes it. The cases cover the
 * constructor's two modes, the names of the ends, a peer that resets, a socket that is not TCP,
 * and the error texts.
 */
#include "base/io/TcpIo.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/plat/Assertion.h"
#include "base/plat/Exception.h"
#include "testsupport/LogCapture.h"
#include "testsupport/WaitFor.h"

#include "testsupport/EnglishTexts.h"

namespace {

// TcpIo's destructor is protected, so the pointer ends a connection through shutdown and not
// through delete.
struct Ended {
  void operator()(io::Io* io) const { io->shutdown(false, false); }
};
using IoPtr = std::unique_ptr<io::Io, Ended>;

// A connected pair over loopback: the client end bound to clientHost, the listener to serverHost.
struct TcpPair {
  // Port 0 lets the kernel choose, so the listener's address is read back before the client
  // connects. The blocking connect can finish before accept is called, because the listen backlog
  // holds the connection.
  TcpPair(const char* clientHost, const char* serverHost) {
    io::IpInfo listenAddr(serverHost, 0);
    int listener = socket(listenAddr.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(bind(listener, listenAddr.sockAddr(), listenAddr.length()), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    io::IpInfo bound(listener, true);
    io::IpInfo clientAddr(clientHost, 0);
    client = socket(bound.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(bind(client, clientAddr.sockAddr(), clientAddr.length()), 0);
    EXPECT_EQ(connect(client, bound.sockAddr(), bound.length()), 0);
    server = accept(listener, nullptr, nullptr);
    port = bound.port();
    close(listener);
  }
  // A descriptor of -1 has been handed over or closed already, and closing its old number again
  // could hit an unrelated file.
  ~TcpPair() {
    if (client >= 0)
      close(client);
    if (server >= 0)
      close(server);
  }
  // Hands the client descriptor to a connection that closes it.
  int takeClient() { return std::exchange(client, -1); }

  int client = -1;
  int server = -1;
  int port = 0;
};

bool noDelay(int fd) {
  // Stays 0 if getsockopt fails, so a failure reads as the option being off.
  int value = 0;
  socklen_t len = sizeof(value);
  getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &len);
  return value != 0;
}

TEST(TcpIo, LoopbackEndsAreSecureAndNamed) {
  struct Case {
    const char* client;
    const char* server;
    bool secure;
    std::string prefix;  // of the display name and endpoints, before the port
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", true, "127.0.0.1"},
      {"::1", "::1", true, "::1"},
      {"127.0.0.1", "127.0.0.2", false, "127.0.0.2"},
  };
  for (const Case& c : cases) {
    TcpPair pair(c.client, c.server);
    int fd = pair.takeClient();
    IoPtr conn(new io::TcpIo(fd, true, false, -1, -1));
    EXPECT_EQ(conn->flags.count("secureTransport") == 1, c.secure) << c.server;
    EXPECT_TRUE(noDelay(fd));
    std::string port = std::to_string(pair.port);
    // For ::1 the display name has no brackets, as in "::1::5000 (TCP)", while the endpoints have
    // them, as in "[::1]::5000".
    bool six = c.prefix.find(':') != std::string::npos;
    std::string bracketed = six ? "[" + c.prefix + "]" : c.prefix;
    EXPECT_EQ(conn->displayName(), c.prefix + "::" + port + " (TCP)");
    EXPECT_EQ(conn->peerEndpoint(), bracketed + "::" + port);
    EXPECT_EQ(conn->resolvedPeerEndpoint(), bracketed + "::" + port);
    EXPECT_EQ(conn->peerAddress(), bracketed);
    // The kernel chose the client's port, so only the part before it is compared.
    EXPECT_EQ(std::string(conn->myEndpoint()).rfind(six ? "[::1]::" : "127.0.0.1::", 0), 0u);
  }
}

TEST(TcpIo, ConnectingSocketGetsNeitherOptionNorFlag) {
  TcpPair pair("127.0.0.1", "127.0.0.1");
  int fd = pair.takeClient();
  // The socket is in fact connected; the third argument alone makes the constructor leave it as it
  // is.
  IoPtr conn(new io::TcpIo(fd, true, true, -1, -1));
  EXPECT_FALSE(noDelay(fd));
  EXPECT_EQ(conn->flags.count("secureTransport"), 0u);
}

// The addresses are read once and kept: a connection whose addresses were read while the peer
// was there keeps its names; one that reads them only after the peer reset the connection
// answers "" and logs why.
TEST(TcpIo, VanishedPeer) {
  testsupport::LogRouting routing("TcpIo:testlog:100");
  TcpPair pair("127.0.0.1", "127.0.0.1");
  int fd = pair.takeClient();
  // Both connections close their descriptor, so each gets its own, while the socket behind them is
  // the same.
  int keptFd = dup(fd);
  IoPtr lateReader(new io::TcpIo(fd, true, true, -1, -1));
  // With connecting false the constructor reads both addresses while the peer is still there;
  // lateReader has read neither.
  IoPtr kept(new io::TcpIo(keptFd, true, false, -1, -1));
  std::string keptName = kept->displayName();
  std::string keptEndpoint = kept->peerEndpoint();

  // Lingering for zero seconds makes close send a reset instead of an orderly end.
  linger reset = {1, 0};
  setsockopt(pair.server, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  close(pair.server);
  pair.server = -1;
  char byte;
  // Until the reset arrives getpeername still succeeds, and the late reader would get its names
  // after all.
  ASSERT_TRUE(testsupport::waitFor([&] {
    return recv(fd, &byte, 1, MSG_DONTWAIT) == 0 || errno == ECONNRESET;
  })) << "the reset never arrived";

  EXPECT_STREQ(lateReader->peerEndpoint(), "");
  EXPECT_STREQ(lateReader->peerAddress(), "");
  EXPECT_EQ(lateReader->displayName(), "<fd" + std::to_string(fd) + ">");
  EXPECT_EQ(kept->displayName(), keptName);
  EXPECT_EQ(kept->peerEndpoint(), keptEndpoint);
  std::vector<std::string> lines = testsupport::testLog().linesOf("TcpIo");
  // The three failed calls on lateReader log a line each, with peerEndpoint's first.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("30|peerEndpoint error: getpeername: ", 0), 0u) << lines[0];
}

TEST(TcpIo, RefusesOtherSockets) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // Failing to set the TCP option is only logged, so it is reading the addresses of a Unix socket
  // that throws.
  EXPECT_THROW(new io::TcpIo(fds[0], true, false, -1, -1), plat::AssertionFail);
  // The descriptor was closed with the half-built connection.
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
  close(fds[1]);
}

TEST(TcpIo, ErrorTexts) {
  // The expected texts are English, so they have to be in place before the first lookup.
  testsupport::useEnglishTexts();
  struct Case {
    int err;
    const char* text;
  } cases[] = {
      {EPIPE, "The connection was closed remotely"},
      {ECONNRESET, "The connection was closed remotely"},
      {ENETUNREACH, "No route to the host is known"},
      {EHOSTDOWN, "No route to the host is known"},
      {EHOSTUNREACH, "No route to the host is known"},
      {ETIMEDOUT, "Timed out waiting for a response from the computer"},
      {ENOENT, nullptr},
  };
  for (const Case& c : cases) {
    // ENOENT stands for the errors without a text of their own, which give null.
    const char* text = io::tcpErrorText(plat::SystemException("send", c.err));
    if (c.text)
      EXPECT_STREQ(text, c.text);
    else
      EXPECT_EQ(text, nullptr);
  }
}

} // namespace
