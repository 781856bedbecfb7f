/*
 * Names the two ends of a TCP connection and sets up its socket. The constructor turns Nagle's
 * algorithm off and reads both addresses, unless the connect is still running. The getters go
 * through local and peer, which read an address once and keep it, and they turn exceptions into a
 * log line and a fallback.
 */
#include "base/io/TcpIo.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/io/ioMessages.h"
#include "base/loc/Localize.h"
#include "base/plat/LogSrc.h"

namespace io {

// Registers the message texts during static initialisation; the comma expression only gives the
// call a value to store.
static const bool ioMessagesRegistered = (registerIoMessages(), true);

namespace {

plat::LogSrc vlog("TcpIo");

// The text that get gives, or "" after logging why there is none.
template <typename Get>
const char* logged(const char* getter, Get get) {
  // Only plat::Exception is turned into ""; other exceptions pass through.
  try {
    return get();
  } catch (const plat::Exception& e) {
    vlog.info("%s error: %s", getter, e.message);
    return "";
  }
}

} // namespace

TcpIo::TcpIo(int fd, bool closeOnDestroy, bool connecting, int inBufSize, int outBufSize)
    : FdIo(fd, closeOnDestroy, connecting, inBufSize, outBufSize, true) {
  // A socket that is still connecting has no peer address yet, so reading it would throw.
  if (connecting)
    return;
  // The result is ignored: a connection works without the option, and setTcpNagle has logged the
  // failure.
  setTcpNagle(fd, false);
  if (local().isLoopback() && peer().isLoopback())
    flags.insert("secureTransport");
}

TcpIo::~TcpIo() = default;

const IpInfo& TcpIo::local() {
  if (!localAddr)
    localAddr = std::make_unique<IpInfo>(fd, true);
  return *localAddr;
}

const IpInfo& TcpIo::peer() {
  if (!peerAddr)
    peerAddr = std::make_unique<IpInfo>(fd, false);
  return *peerAddr;
}

const char* TcpIo::displayName() {
  if (displayNameCache.get())
    return displayNameCache.get();
  try {
    displayNameCache = peer().displayText("TCP", nullptr);
    return displayNameCache.get();
  } catch (const plat::Exception& e) {
    vlog.info("displayName error: %s", e.message);
    // This fallback is not cached, so the next call tries the peer address again.
    return FdIo::displayName();
  }
}

const char* TcpIo::peerEndpoint() {
  return logged("peerEndpoint", [this] { return peer().endpointName(); });
}

const char* TcpIo::resolvedPeerEndpoint() {
  return logged("resolvedPeerEndpoint", [this] { return peer().endpointName(); });
}

const char* TcpIo::peerAddress() {
  return logged("peerAddress", [this] { return peer().numericHost(); });
}

const char* TcpIo::myEndpoint() {
  return logged("myEndpoint", [this] { return local().endpointName(); });
}

bool setTcpNagle(int sock, bool enable) {
  // TCP_NODELAY is the opposite of Nagle's algorithm, so enable false sets it to 1.
  int value = enable ? 0 : 1;
  if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)) != 0) {
    vlog.debug("unable to setsockopt TCP_NODELAY: %d", errno);
    return false;
  }
  return true;
}

const char* tcpErrorText(const plat::SystemException& e) {
  switch (e.errorCode) {
  case EPIPE:
  case ECONNRESET:
    return loc::translate("io_error_tcp_connreset", __FILE__, __LINE__, false);
  case ENETUNREACH:
  case EHOSTDOWN:
  case EHOSTUNREACH:
    return loc::translate("io_error_ip_nethostunreach", __FILE__, __LINE__, false);
  case ETIMEDOUT:
    return loc::translate("io_error_tcp_timedout", __FILE__, __LINE__, false);
  default:
    return nullptr;
  }
}

} // namespace io
