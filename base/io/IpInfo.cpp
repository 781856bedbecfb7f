#include "base/io/IpInfo.h"

#include <cstring>
#include <netinet/in.h>

#include "base/plat/Assertion.h"

namespace io {

IpInfo::IpInfo(const void* sockaddr, int len_) {
  PLAT_ASSERT_THROW(len_ >= 2);
  memcpy(addr, sockaddr, 2);
  PLAT_ASSERT_THROW(family() == 2 || ((family()) == 10));
  PLAT_ASSERT_THROW(len_ == sizeof(sockaddr_in) || ((len_) == sizeof(sockaddr_in6)));
  memcpy(addr, sockaddr, len_);
  len = len_;
}

IpInfo::IpInfo(int port, bool loopback, int family) {
  PLAT_ASSERT_THROW(family == 2 || ((family) == 10));
  if (family == AF_INET6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = loopback ? in6addr_loopback : in6addr_any;
    memcpy(addr, &a, sizeof(a));
    len = sizeof(a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
    memcpy(addr, &a, sizeof(a));
    len = sizeof(a);
  }
}

int IpInfo::family() const {
  sa_family_t f;
  memcpy(&f, addr, sizeof(f));
  return f;
}

int IpInfo::port() const {
  const unsigned char* p = addr + 2;  // sin_port and sin6_port share the offset
  return (p[0] << 8) | p[1];
}

} // namespace io
