// Connections over Unix-domain stream sockets, with the peer's credentials, and the wrapping of
// an inherited descriptor in the connection kind that fits it.
#pragma once

#include <sys/types.h>

#include "base/io/FdIo.h"
#include "base/plat/String.h"

namespace os {

// A socket connected to path (at most 107 bytes), close-on-exec. Throws SystemException
// "UnixIo" (ENAMETOOLONG), "socket" or "connect".
int connectUnix(const char* path, bool datagram, bool nonBlocking);

// "[unix:<path>]" with every part of the path between slashes percent-escaped.
plat::String unixEndpointText(const char* path);

class UnixIo : public io::FdIo {
public:
  // With fd negative connects to path (blocking); otherwise takes fd, path naming it for logs
  // (null: "anon"). The connection owns the descriptor and works non-blocking.
  UnixIo(const char* path, int fd, bool datagram);

  // The peer's socket path as an endpoint text; "" for unnamed and abstract sockets.
  const char* peerEndpoint() override;

  // The peer's effective uid from SO_PEERCRED; throws SystemException "getPeerEuid".
  uid_t getPeerEuid();
  // Throws unless the peer runs as uid.
  void namedPipeCredCheck(uid_t uid);

  // Whether a peer listens at path.
  static bool probe(const char* path, bool datagram);

protected:
  ~UnixIo() override;

  plat::String peerEndpointText;
};

// The inherited descriptor fd, made close-on-exec, as the connection kind that fits it: a Unix
// stream socket, a TCP socket, or anything else as a plain descriptor connection.
io::Io* wrapInheritedFd(int fd);

bool isSocketFd(int fd);
// SO_TYPE, or -1 on failure.
int socketType(int fd);
// The family of the bound address (an empty address counts as AF_UNIX), or -1 on failure.
int socketFamily(int fd);

} // namespace os
