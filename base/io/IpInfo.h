// One IPv4 or IPv6 socket address. Stand-in: it holds the raw address and answers what the
// socket utilities ask; name resolution, texts and the remaining queries are still to come.
#pragma once

#include <sys/socket.h>

namespace io {

class IpInfo {
public:
  // Copies a sockaddr_in or sockaddr_in6; another family or length throws plat::AssertionFail.
  IpInfo(const void* sockaddr, int len);
  // The any or loopback address of AF_INET or AF_INET6 with port.
  IpInfo(int port, bool loopback, int family);

  int family() const;
  int port() const;
  const struct sockaddr* sockAddr() const { return reinterpret_cast<const struct sockaddr*>(addr); }
  int length() const { return len; }

private:
  unsigned char addr[28] = {};
  int len = 0;
};

} // namespace io
