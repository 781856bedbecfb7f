// IPv4 and IPv6 socket addresses: built from raw socket addresses, numeric host text, address
// bytes, packet information or a socket's own ends, with the questions connections ask of them
// and their numeric and endpoint texts.
#pragma once

#include <sys/socket.h>

#include <vector>

#include "base/plat/Exception.h"
#include "base/plat/MBuf.h"
#include "base/plat/String.h"

namespace io {

class PktInfo;

// A resolver call failed; code is the resolver's error code.
class GetAddrInfoException : public plat::Exception {
public:
  GetAddrInfoException(const char* call, int code);
  // A translated text for the common codes, else the message.
  const char* userText() const;

  int code;
};

// Address bytes inside an address: 4 for IPv4, 16 for IPv6.
struct AddressBytes {
  int length;
  const unsigned char* data;
};

// One socket address (a sockaddr_in or sockaddr_in6 in the system's layout). The texts are
// cached, so one value is used by one thread at a time.
class IpInfo {
public:
  // Copies a sockaddr_in or sockaddr_in6; another family, or a length that is not the family's
  // own, throws plat::AssertionFail.
  IpInfo(const void* sockaddr, int len);
  // Numeric host text only (brackets allowed); throws GetAddrInfoException or EndpointInvalid.
  IpInfo(const char* host, int port);
  // The any or loopback address of AF_INET or AF_INET6 with port.
  IpInfo(int port, bool loopback, int family);
  // 4 address bytes make an IPv4 address, 16 an IPv6 one; any other length is a broken invariant.
  IpInfo(const plat::MBuf<unsigned char>& binAddr, int port);
  // The local address a packet arrived on; a link-local IPv6 address takes the interface as scope.
  IpInfo(const PktInfo& info, int port);
  // The socket's local (getsockname) or peer (getpeername) address.
  IpInfo(int sock, bool local);
  // An empty value, for lists and for receiving an address (resetStorage, setLength).
  IpInfo() = default;

  int family() const;
  // In host byte order.
  int port() const;
  AddressBytes addressBytes() const;
  bool isAny() const;
  // Only ::1 and exactly 127.0.0.1.
  bool isLoopback() const;
  // fe80::/10 and 169.254.0.0/16.
  bool isLinkLocal() const;
  // Same family and address (for IPv6 also scope id and flow information); ports are ignored.
  bool sameAddress(const IpInfo& other) const;
  bool equals(const IpInfo& other) const;

  // Numeric text of the address, IPv6 in brackets.
  const char* numericHost() const;
  // The numeric host, "::" and the port.
  const char* endpointName() const;
  // "host::port (kind)" with name in place of the unbracketed numeric host when given.
  plat::String displayText(const char* kind, const char* name) const;

  // 128 zeroed bytes, ready to receive an address.
  void resetStorage();
  // n zeroed bytes (a negative n counts as 0).
  void setLength(int n);

  const struct sockaddr* sockAddr() const { return reinterpret_cast<const sockaddr*>(addr.data); }
  unsigned char* data() { return addr.data; }
  int length() const { return addr.length; }

private:
  void copyFrom(const void* bytes, int len);
  // A sockaddr_in (4 address bytes) or sockaddr_in6 (16) with port and scope id.
  void setAddress(const unsigned char* bytes, int length, int port, int scopeId);
  void dropCaches();

  plat::MBuf<unsigned char> addr;
  mutable plat::String endpointNameCache;
  mutable plat::String numericHostCache;
};

// The addresses that one host name stands for.
struct IpInfoList {
  IpInfoList() = default;
  // One value per raw socket address, bytes taken as they are; the host name is bracketed when
  // it holds ':'.
  IpInfoList(const std::vector<plat::MBuf<unsigned char>>& sockaddrs, const char* hostName);
  IpInfoList(const plat::MBuf<unsigned char>& sockaddr, const char* hostName);

  std::vector<IpInfo> addresses;
  plat::String hostName;
};

// Whether some address of a equals some address of b.
bool anyCommonAddress(const IpInfoList& a, const IpInfoList& b);

} // namespace io
