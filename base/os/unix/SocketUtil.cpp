/*
 * Creates, connects and tunes sockets and pipes so that they do not leak into executed programs.
 * Sockets made through createSocket first trigger the one-time preparation of the process, whose
 * saved file limit restoreSocketDefaults later uses. Close-on-exec is requested atomically where
 * the system offers it and set in a second step otherwise. Functions that throw close the
 * descriptors they had created, while the try variants and createSocket report through errno. The
 * DSCP value set by setDscp is applied to accepted sockets and to datagram sockets as they are
 * bound or connected.
 */
#include "base/os/unix/SocketUtil.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/io/IpInfo.h"
#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"
#include "base/plat/unix/DynamicFn.h"
#include "base/plat/unix/osutil.h"

namespace os {

namespace {

plat::LogSrc vlog("SocketUtil");

bool socketUtilReady = false;
// Stays false when getrlimit failed; savedFileLimit then holds nothing to restore.
bool savedLimitValid = false;
rlimit savedFileLimit;
// Assumed true until a call is refused, then false for the rest of the process; createSocket and
// createSocketPair share what either learns.
bool cloexecFlagWorks = true;
int dscpValue = 0;

using Pipe2Fn = int (*)(int*, int);
using Accept4Fn = int (*)(int, sockaddr*, socklen_t*, int);

// pipe2 and accept4, which older C libraries lack, bound once; the library stays open until exit.
Pipe2Fn pipe2Fn() {
  static plat::DynamicFn f("c[6,7]", "pipe2");
  return reinterpret_cast<Pipe2Fn>(f.fn);
}

Accept4Fn accept4Fn() {
  static plat::DynamicFn f("c[6,7]", "accept4");
  return reinterpret_cast<Accept4Fn>(f.fn);
}

// A kernel that does not know SOCK_CLOEXEC rejects the type with one of these codes. Bad arguments
// can give the same codes, so the callers repeat the call without the flag, and that second
// attempt decides the error reported.
bool isMissingCloexecFlag(int err) {
  return err == EINVAL || err == EPROTONOSUPPORT;
}

// Makes both descriptors close-on-exec; on failure closes both and throws.
void makePairNonInheritable(int fds[2]) {
  if (os::trySetInheritable(fds[0], false, false) &&
      os::trySetInheritable(fds[1], false, false))
    return;
  // Saved first, because close may overwrite errno.
  int err = errno;
  close(fds[0]);
  close(fds[1]);
  throw plat::SystemException("setInheritable", err);
}

void setIntOption(int sock, int level, int option, int value, const char* what) {
  if (setsockopt(sock, level, option, &value, sizeof(value)) != 0)
    throw plat::SystemException(what, errno);
}

int getBufferSize(int sock, int option, const char* optionName) {
  int size = 0;
  socklen_t len = sizeof(size);
  if (getsockopt(sock, SOL_SOCKET, option, &size, &len) != 0)
    throw plat::SystemExceptionFmt("getsockopt(%s)", errno, optionName);
  return size;
}

} // namespace

void initSocketUtil() {
  struct sigaction current;
  // With SA_SIGINFO the action is a sa_sigaction handler, so sa_handler alone would not prove that
  // the default is in force.
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
      !(current.sa_flags & SA_SIGINFO)) {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
  }

  if (getrlimit(RLIMIT_NOFILE, &savedFileLimit) != 0) {
    vlog.error("%s", plat::SystemException("getrlimit(RLIMIT_NOFILE)", errno).message);
  } else {
    savedLimitValid = true;
    // A soft limit of 4096 becomes 1024, while 512 stays. rlim_max is left alone, so that a child
    // can raise its soft limit again.
    if (savedFileLimit.rlim_cur > 1024) {
      rlimit capped = savedFileLimit;
      capped.rlim_cur = 1024;
      if (setrlimit(RLIMIT_NOFILE, &capped) != 0)
        vlog.error("%s", plat::SystemException("setrlimit(RLIMIT_NOFILE)", errno).message);
    }
  }
  // Set even when a step above failed, so a failure is logged once and not retried for each
  // socket.
  socketUtilReady = true;
}

void ensureSocketUtil() {
  if (!socketUtilReady)
    initSocketUtil();
}

void restoreSocketDefaults(bool restoreLimit) {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGPIPE, &dfl, nullptr);

  rlimit limit;
  // The current limits are read again so that only the soft value changes and the hard limit stays
  // as it is now.
  if (restoreLimit && savedLimitValid && getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = savedFileLimit.rlim_cur;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int createSocket(int family, int type, int protocol) {
  ensureSocketUtil();
  if (cloexecFlagWorks) {
    int fd = socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd >= 0 || !isMissingCloexecFlag(errno))
      return fd;
    cloexecFlagWorks = false;
  }
  int fd = socket(family, type, protocol);
  if (fd < 0 || !os::trySetInheritable(fd, false, true))
    return -1;
  return fd;
}

void createSocketPair(int fds[2]) {
  if (cloexecFlagWorks) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0)
      return;
    if (!isMissingCloexecFlag(errno))
      throw plat::SystemException("socketpair", errno);
    cloexecFlagWorks = false;
  }
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
    throw plat::SystemException("socketpair", errno);
  makePairNonInheritable(fds);
}

void createPipe(int fds[2]) {
  if (Pipe2Fn pipe2 = pipe2Fn()) {
    if (pipe2(fds, O_CLOEXEC) != 0)
      throw plat::SystemException("pipe2", errno);
    return;
  }
  if (pipe(fds) != 0)
    throw plat::SystemException("pipe", errno);
  makePairNonInheritable(fds);
}

bool tryDup2NonInheritable(int fd, int target) {
  // dup2 would succeed here without doing anything, leaving the descriptor's close-on-exec flag as
  // it was. Refusing matches what dup3 does.
  if (fd == target) {
    errno = EINVAL;
    return false;
  }
  if (syscall(SYS_dup3, fd, target, O_CLOEXEC) >= 0)
    return true;
  // Only a kernel without dup3 gets the second way; any other error is final. dup2 leaves target
  // inheritable, hence the extra step after it.
  if (errno != ENOSYS || dup2(fd, target) < 0)
    return false;
  return os::trySetInheritable(target, false, true);
}

void dup2NonInheritable(int fd, int target) {
  if (!tryDup2NonInheritable(fd, target))
    throw plat::SystemException("dup2", errno);
}

int bindSocket(const io::IpInfo& addr, int type, bool reusePort) {
  int sock = createSocket(addr.family(), type, 0);
  if (sock < 0)
    throw plat::SystemException("socket", errno);
  try {
    // Both reuse options have to be set before bind, which is where the kernel checks for address
    // conflicts.
    if (type == SOCK_STREAM)
      setIntOption(sock, SOL_SOCKET, SO_REUSEADDR, 1, "setsockopt");
    if (reusePort)
      setIntOption(sock, SOL_SOCKET, SO_REUSEPORT, 1, "setsockopt");
    if (addr.family() == AF_INET6) {
      // Not being able to restrict the socket to IPv6 is logged and tolerated; bind still goes
      // ahead.
      try {
        setIntOption(sock, IPPROTO_IPV6, IPV6_V6ONLY, 1, "setsockopt(IPV6_V6ONLY)");
      } catch (const plat::SystemException& e) {
        vlog.debug("%s", e.message);
      }
    }
    if (bind(sock, addr.sockAddr(), addr.length()) != 0)
      throw plat::SystemException("bind", errno);
    if (type == SOCK_DGRAM)
      applyDscp(sock);
  } catch (...) {
    close(sock);
    throw;
  }
  return sock;
}

int connectSocket(const io::IpInfo& addr, int type, bool blocking) {
  int sock = createSocket(addr.family(), type, 0);
  if (sock < 0)
    throw plat::SystemException("socket", errno);
  try {
    // Has to precede the connect, which would otherwise wait for the peer.
    if (!blocking)
      os::setBlocking(sock, false);
    connectSocketFd(sock, addr, type);
  } catch (...) {
    close(sock);
    throw;
  }
  return sock;
}

void connectSocketFd(int sock, const io::IpInfo& addr, int type) {
  int result;
  do {
    result = connect(sock, addr.sockAddr(), addr.length());
  } while (result != 0 && errno == EINTR);
  // EINPROGRESS means that a non-blocking connect is under way. It counts as success here, and the
  // caller learns the outcome later from the socket.
  if (result != 0 && errno != EINPROGRESS)
    throw plat::SystemException("connect", errno);
  if (type != SOCK_STREAM)
    applyDscp(sock);
}

int acceptSocket(int listenSock) {
  int sock;
  if (Accept4Fn accept4 = accept4Fn()) {
    do {
      sock = accept4(listenSock, nullptr, nullptr, SOCK_CLOEXEC);
    } while (sock < 0 && errno == EINTR);
  } else {
    sockaddr_storage peer;
    socklen_t len;
    do {
      // accept overwrites len with the size of the peer address, so each attempt starts from the
      // full size.
      len = sizeof(peer);
      sock = accept(listenSock, reinterpret_cast<sockaddr*>(&peer), &len);
    } while (sock < 0 && errno == EINTR);
    if (sock >= 0 && !os::trySetInheritable(sock, false, false)) {
      int err = errno;
      close(sock);
      throw plat::SystemException("setInheritable", err);
    }
  }
  if (sock < 0) {
    // Nothing is queued, the peer gave up before being accepted, or a firewall rule forbids the
    // connection. None of these is a fault of the listener, which can go on accepting.
    if (errno == EAGAIN || errno == ECONNABORTED || errno == EPERM)
      return -1;
    throw plat::SystemException("accept", errno);
  }
  applyDscp(sock);
  return sock;
}

int setSocketBufferSize(int sock, int size, int option, const char* optionName) {
  int current = getBufferSize(sock, option, optionName);
  // The buffer is never shrunk: a size at or below the current one changes nothing.
  if (current >= size || current <= 0)
    return current;
  int wanted = size;
  while (setsockopt(sock, SOL_SOCKET, option, &wanted, sizeof(wanted)) != 0) {
    if (errno != ENOBUFS && errno != ENOMEM)
      throw plat::SystemExceptionFmt("setsockopt(%s)", errno, optionName);
    // Dividing first keeps the product within int. With 212992 in force and 262144 wanted, one
    // refusal gives 262144 / 5 * 4 = 209712, which is no longer a gain, so the current size is
    // returned.
    wanted = wanted / 5 * 4;
    if (current >= wanted)
      return current;
  }
  // Read back because the kernel may silently grant another size than the one asked for.
  return getBufferSize(sock, option, optionName);
}

void setRecvBufferSize(int sock, int size) {
  int inForce = setSocketBufferSize(sock, size, SO_RCVBUF, "SO_RCVBUF");
  vlog.debug("Using receive buffer size of %d KiB", inForce / 1024);
}

void setSendBufferSize(int sock, int size) {
  int inForce = setSocketBufferSize(sock, size, SO_SNDBUF, "SO_SNDBUF");
  vlog.debug("Using send buffer size of %d KiB", inForce / 1024);
}

void setDscp(int value) {
  dscpValue = value;
}

void applyDscp(int sock) {
  if (dscpValue <= 0)
    return;
  sockaddr_storage local;
  socklen_t len = sizeof(local);
  // The socket itself tells its family, so callers need not know it and Unix-domain sockets fall
  // through untouched.
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len) != 0)
    return;
  // The code point fills the upper six bits of the traffic class byte, above the two ECN bits: 46
  // becomes 184.
  int trafficClass = dscpValue * 4;
  int result;
  if (local.ss_family == AF_INET)
    result = setsockopt(sock, IPPROTO_IP, IP_TOS, &trafficClass, sizeof(trafficClass));
  else if (local.ss_family == AF_INET6)
    result = setsockopt(sock, IPPROTO_IPV6, IPV6_TCLASS, &trafficClass, sizeof(trafficClass));
  else
    return;
  if (result != 0)
    vlog.debug("setsockopt(DSCP, %d): %s", dscpValue, plat::SystemException("", errno).message);
}

void applyDscpIfOpen(int sock) {
  if (sock >= 0)
    applyDscp(sock);
}

bool setPmtuDiscovery(int sock, int family, bool enable) {
  bool v6 = family == AF_INET6;
  int level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
  int option = v6 ? IPV6_MTU_DISCOVER : IP_MTU_DISCOVER;
  // The IPv4 constants serve both levels, since Linux gives their IPv6 counterparts the same
  // values.
  auto set = [&](int value) { return setsockopt(sock, level, option, &value, sizeof(value)) == 0; };
  // Probe (3) sends at the path MTU without trusting it; do (2) is the older fallback.
  if (enable ? (set(IP_PMTUDISC_PROBE) || set(IP_PMTUDISC_DO)) : set(IP_PMTUDISC_DONT))
    return true;
  // Taken before logging, which could change errno. When enabling, it belongs to the second
  // attempt, which is why the messages name DO.
  const char* err = strerror(errno);
  if (v6)
    vlog.debug("setsockopt(IPV6_MTU_DISCOVER,%s): %s",
               enable ? "IPV6_PMTUDISC_DO" : "IPV6_PMTUDISC_DONT", err);
  else
    vlog.debug("setsockopt(IP_MTU_DISCOVER,%s): %s", enable ? "IP_PMTUDISC_DO" : "IP_PMTUDISC_DONT",
               err);
  // A refusal is reported for IPv4 only; for IPv6 the caller sees true and just the log tells.
  return v6;
}

} // namespace os
