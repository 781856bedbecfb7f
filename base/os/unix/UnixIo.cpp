/*
 * Opens Unix-domain connections and wraps descriptors that are already open, naming each Unix
 * connection after its path and its peer's uid. connectUnix makes the raw socket; UnixIo calls it
 * when given a negative descriptor, then asks the kernel for the peer's credentials, both for its
 * name and for later uid checks. wrapInheritedFd picks the connection class from a descriptor's
 * type and family. A failed connect throws with its errno, while the small socket queries return
 * false or -1.
 */
#include "base/os/unix/UnixIo.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/io/TcpIo.h"
#include "base/io/endpoint.h"
#include "base/os/unix/SocketUtil.h"
#include "base/plat/DString.h"
#include "base/plat/Exception.h"
#include "base/plat/unix/osutil.h"

namespace os {

namespace {

// The peer's credentials; false when SO_PEERCRED fails or gives a record of another size.
bool peerCredentials(int fd, ucred* cred) {
  socklen_t len = sizeof(*cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, cred, &len) < 0)
    return false;
  if (len != sizeof(*cred)) {
    // getPeerEuid puts errno in its exception, and a getsockopt that succeeded has set none.
    errno = EINVAL;
    return false;
  }
  return true;
}

// Runs while the base class is being initialised, so a failed connect throws before any connection
// object exists.
int connectedFd(const char* path, int fd, bool datagram) {
  return fd < 0 ? connectUnix(path, datagram, false) : fd;
}

} // namespace

int connectUnix(const char* path, bool datagram, bool nonBlocking) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // One byte of sun_path is kept for the ending zero. The check comes before the socket is made,
  // so this throw has no descriptor to close.
  if (strlen(path) > sizeof(addr.sun_path) - 1)
    throw plat::SystemException("UnixIo", ENAMETOOLONG);
  strcpy(addr.sun_path, path);
  int fd = createSocket(AF_UNIX, datagram ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (fd < 0)
    throw plat::SystemException("socket", errno);
  try {
    if (nonBlocking)
      setBlocking(fd, false);
  } catch (...) {
    close(fd);
    throw;
  }
  while (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
    if (errno == EINTR)
      continue;
    // Saved first, since close may overwrite errno.
    int err = errno;
    close(fd);
    throw plat::SystemException("connect", err);
  }
  return fd;
}

plat::String unixEndpointText(const char* path) {
  plat::DString text("[unix:");
  // "/a b/c%d" splits into "", "a b" and "c%d" and gives "[unix:/a b/c%25d]": the empty part
  // before the first slash keeps the path absolute.
  for (const char* part = path;;) {
    const char* slash = strchr(part, '/');
    plat::String component(part, slash ? static_cast<int>(slash - part) : -1);
    text.append(io::escapeEndpointComponent(component.str()).get());
    if (!slash)
      break;
    text.append("/");
    part = slash + 1;
  }
  text.append("]");
  return plat::String::adopt(text.release());
}

UnixIo::UnixIo(const char* path, int fd_, bool datagram)
    : io::FdIo(connectedFd(path, fd_, datagram), true, false, -1, -1, true) {
  flags.insert("secureTransport");
  // Tests the argument fd_, since the member fd is already connected in both cases.
  name.appendFormat("<unix-%s-%s", fd_ < 0 ? "client" : "server", path ? path : "anon");
  ucred cred;
  if (peerCredentials(fd, &cred))
    name.appendFormat("-uid-%u", static_cast<unsigned>(cred.uid));
  name.append(">");
}

UnixIo::~UnixIo() = default;

const char* UnixIo::peerEndpoint() {
  if (!peerEndpointText.isNull() && *peerEndpointText.get())
    return peerEndpointText.get();
  sockaddr_un addr = {};
  socklen_t len = sizeof(addr);
  // An unnamed peer yields only the two bytes of the family, and an abstract name starts with a
  // zero byte.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0 || len < 3 ||
      addr.sun_path[0] != '/')
    return "";
  // One byte longer than sun_path, so a path that fills it still ends in a zero.
  char path[sizeof(addr.sun_path) + 1] = {};
  memcpy(path, addr.sun_path, std::min<size_t>(len - offsetof(sockaddr_un, sun_path),
                                               sizeof(addr.sun_path)));
  peerEndpointText = unixEndpointText(path);
  return peerEndpointText.get();
}

uid_t UnixIo::getPeerEuid() {
  ucred cred;
  if (!peerCredentials(fd, &cred))
    throw plat::SystemException("getPeerEuid", errno);
  return cred.uid;
}

void UnixIo::namedPipeCredCheck(uid_t uid) {
  if (getPeerEuid() != uid)
    throw plat::Exception("namedPipeCredCheck: uid mismatch");
}

bool UnixIo::probe(const char* path, bool datagram) {
  try {
    // A stream probe connects non-blocking, so a full backlog gives EAGAIN at once instead of a
    // wait; that still means somebody listens.
    int fd = connectUnix(path, datagram, !datagram);
    (new UnixIo(path, fd, datagram))->shutdown(false, false);
    return true;
  } catch (plat::SystemException& e) {
    if (e.errorCode == ECONNREFUSED || e.errorCode == ENOENT || e.errorCode == EDESTADDRREQ)
      return false;
    if (e.errorCode == EAGAIN && !datagram)
      return true;
    throw;
  }
}

bool isSocketFd(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

int socketType(int fd) {
  int type = 0;
  socklen_t len = sizeof(type);
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) < 0 || len != sizeof(type))
    return -1;
  return type;
}

int socketFamily(int fd) {
  sockaddr_storage addr = {};
  socklen_t len = sizeof(addr);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0)
    return -1;
  return len == 0 ? AF_UNIX : addr.ss_family;
}

io::Io* wrapInheritedFd(int fd) {
  setInheritable(fd, false, false);
  // The type is tested before the family, so a Unix datagram socket becomes a plain connection.
  if (isSocketFd(fd) && socketType(fd) == SOCK_STREAM) {
    int family = socketFamily(fd);
    if (family == AF_UNIX)
      return new UnixIo(nullptr, fd, false);
    if (family == AF_INET || family == AF_INET6)
      return new io::TcpIo(fd, true, false, -1, -1);
  }
  return new io::FdIo(fd, true, false, -1, -1, true);
}

} // namespace os
