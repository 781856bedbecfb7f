/*
 * Stores a socket address as the raw bytes of a sockaddr_in or sockaddr_in6 and answers questions
 * about it from those bytes. The constructors that take an address end in copyFrom, which also
 * drops the cached texts, since these must never outlive the bytes they were made from. The
 * comparisons and tests read through family, port and addressBytes. Lists of addresses are filled
 * through setLength and the raw buffer, without checks on the content.
 */
#include "base/io/IpInfo.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/io/PktInfo.h"
#include "base/io/endpoint.h"
#include "base/io/ioMessages.h"
#include "base/loc/Localize.h"
#include "base/os/unix/SocketUtil.h"
#include "base/plat/Assertion.h"
#include "base/plat/DString.h"

namespace io {

// The comma expression runs the registration during static initialization; the variable exists
// only to trigger it.
static const bool ioMessagesRegistered = (registerIoMessages(), true);

namespace {

constexpr int storageSize = 128;

// Frees a getaddrinfo result on every path.
struct AddrInfoHolder {
  addrinfo* list = nullptr;
  ~AddrInfoHolder() {
    if (list)
      freeaddrinfo(list);
  }
};

// Returns 0, which is AF_UNSPEC, for a buffer too short to hold a family. The bytes are copied out
// because the buffer need not be aligned.
int familyOf(const unsigned char* bytes, int len) {
  if (len < static_cast<int>(sizeof(sa_family_t)))
    return 0;
  sa_family_t f;
  memcpy(&f, bytes, sizeof(f));
  return f;
}

} // namespace

GetAddrInfoException::GetAddrInfoException(const char* call, int code_)
    : plat::Exception(plat::formatted, "%s: '%s' (%d)", call, gai_strerror(code_), code_),
      code(code_) {
  setType("GetAddrInfo");
}

const char* GetAddrInfoException::userText() const {
  // Three common lookup failures get a translated text; other codes fall back to the technical
  // message built in the constructor.
  switch (code) {
  case EAI_NODATA:
    return loc::translate("io_error_eai_nodata", __FILE__, __LINE__, false);
  case EAI_AGAIN:
    return loc::translate("io_error_eai_again", __FILE__, __LINE__, false);
  case EAI_NONAME:
    return loc::translate("io_error_eai_noname", __FILE__, __LINE__, false);
  default:
    return message;
  }
}

void IpInfo::copyFrom(const void* bytes, int len) {
  // The copy is made before adopt replaces the old buffer. A length of 0 allocates nothing, and
  // bytes is then not read.
  unsigned char* block = len > 0 ? new unsigned char[len] : nullptr;
  if (len > 0)
    memcpy(block, bytes, len);
  addr.adopt(len, block);
  dropCaches();
}

void IpInfo::dropCaches() {
  endpointNameCache = plat::String();
  numericHostCache = plat::String();
}

// Accepts only 16 bytes of family 2 (AF_INET) or 28 bytes of family 10 (AF_INET6). The first check
// ensures that the two family bytes are there.
IpInfo::IpInfo(const void* sockaddr, int len) {
  PLAT_ASSERT_THROW(len >= 2);
  copyFrom(sockaddr, len);
  PLAT_ASSERT_THROW(family() == 2 || ((family()) == 10));
  PLAT_ASSERT_THROW(len == sizeof(sockaddr_in) || ((len) == sizeof(sockaddr_in6)));
  // An IPv6 family in an IPv4-sized buffer would be read past its end.
  PLAT_ASSERT_THROW(len == (family() == AF_INET6 ? int(sizeof(sockaddr_in6)) : int(sizeof(sockaddr_in))));
}

IpInfo::IpInfo(const char* host, int port) {
  // getaddrinfo does not understand brackets around an IPv6 address.
  plat::String bare = unbracketHost(host);
  char service[16];
  snprintf(service, sizeof(service), "%d", port);
  addrinfo hints = {};
  // Only address literals are accepted, so no name lookup can block here; a host name ends in the
  // exception below.
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type avoids a result entry for each type; only the first entry is used.
  hints.ai_socktype = SOCK_STREAM;
  AddrInfoHolder result;
  int code = getaddrinfo(bare.get(), service, &hints, &result.list);
  if (code != 0)
    throw GetAddrInfoException("getaddrinfo", code);
  copyFrom(result.list->ai_addr, static_cast<int>(result.list->ai_addrlen));
}

IpInfo::IpInfo(int port, bool loopback, int family) {
  PLAT_ASSERT_THROW(family == 2 || ((family) == 10));
  if (family == AF_INET6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    // The IPv6 constants are already in network order, unlike the IPv4 ones below, which need
    // htonl.
    a.sin6_addr = loopback ? in6addr_loopback : in6addr_any;
    copyFrom(&a, sizeof(a));
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
    copyFrom(&a, sizeof(a));
  }
}

// Takes the address in network order and the port in host order. Every length other than 16 is
// read as 4 bytes, so callers must pass one of the two. The scope is used for IPv6 only.
void IpInfo::setAddress(const unsigned char* bytes, int length, int port, int scopeId) {
  if (length == 16) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    memcpy(&a.sin6_addr, bytes, 16);
    a.sin6_scope_id = scopeId;
    copyFrom(&a, sizeof(a));
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    memcpy(&a.sin_addr, bytes, 4);
    copyFrom(&a, sizeof(a));
  }
}

IpInfo::IpInfo(const plat::MBuf<unsigned char>& binAddr, int port) {
  PLAT_ASSERT(binAddr.length == 4 || ((binAddr.length) == 16));
  setAddress(binAddr.data, binAddr.length, port, 0);
}

IpInfo::IpInfo(const PktInfo& info, int port) {
  AddressBytes bytes = info.addressBytes();
  // Matches fe80::/10, the first ten bits: febf passes because 0xbf & 0xc0 is 0x80, fec0 does not.
  // Such an address is unique only on its link, so the interface index becomes its scope. Other
  // addresses get 0, because sameAddress compares scopes.
  bool linkLocal = bytes.length == 16 && bytes.data[0] == 0xfe && (bytes.data[1] & 0xc0) == 0x80;
  setAddress(bytes.data, bytes.length, port, linkLocal ? info.interfaceIndex() : 0);
}

IpInfo::IpInfo(int sock, bool local) {
  unsigned char buffer[storageSize] = {};
  socklen_t slen = sizeof(buffer);
  sockaddr* sa = reinterpret_cast<sockaddr*>(buffer);
  int result = local ? getsockname(sock, sa, &slen) : getpeername(sock, sa, &slen);
  if (result != 0)
    throw plat::SystemException(local ? "getsockname" : "getpeername", errno);
  // The kernel reports the full length of the address even when it cut it to fit, and copyFrom
  // must not read past the buffer.
  if (slen > sizeof(buffer))
    slen = sizeof(buffer);
  copyFrom(buffer, static_cast<int>(slen));
  // A socket of another kind, such as a Unix domain socket, is refused here.
  PLAT_ASSERT_THROW(family() == 2 || ((family()) == 10));
  PLAT_ASSERT_THROW(slen == sizeof(sockaddr_in) || ((slen) == sizeof(sockaddr_in6)));
}

int IpInfo::family() const {
  return familyOf(addr.data, addr.length);
}

int IpInfo::port() const {
  // Two bytes of family and two of port must be present. The port is in network order: 0x1f 0x90
  // gives 31 * 256 + 144 = 8080.
  if (addr.length < 4)
    return 0;
  const unsigned char* p = addr.data + 2;  // sin_port and sin6_port share the offset
  return (p[0] << 8) | p[1];
}

// The result points into addr and is valid only until the buffer is replaced. Families other than
// IPv6 are treated as IPv4, so an empty address fails the length assertion.
AddressBytes IpInfo::addressBytes() const {
  if (family() == AF_INET6) {
    PLAT_ASSERT(addr.length >= int(sizeof(sockaddr_in6)));
    return {16, addr.data + offsetof(sockaddr_in6, sin6_addr)};
  }
  PLAT_ASSERT(addr.length >= int(sizeof(sockaddr_in)));
  return {4, addr.data + offsetof(sockaddr_in, sin_addr)};
}

bool IpInfo::isAny() const {
  AddressBytes bytes = addressBytes();
  for (int i = 0; i < bytes.length; ++i) {
    if (bytes.data[i])
      return false;
  }
  return true;
}

bool IpInfo::isLoopback() const {
  AddressBytes bytes = addressBytes();
  if (bytes.length == 16)
    return memcmp(bytes.data, &in6addr_loopback, 16) == 0;
  static const unsigned char loopback4[4] = {127, 0, 0, 1};
  return memcmp(bytes.data, loopback4, 4) == 0;
}

bool IpInfo::isLinkLocal() const {
  AddressBytes bytes = addressBytes();
  if (bytes.length == 16)
    return bytes.data[0] == 0xfe && (bytes.data[1] & 0xc0) == 0x80;
  return bytes.data[0] == 169 && bytes.data[1] == 254;
}

bool IpInfo::sameAddress(const IpInfo& other) const {
  // Equal families mean equal lengths, which the memcmp below relies on. An IPv4 address never
  // equals its IPv6-mapped form.
  if (family() != other.family())
    return false;
  AddressBytes mine = addressBytes();
  AddressBytes theirs = other.addressBytes();
  if (memcmp(mine.data, theirs.data, mine.length) != 0)
    return false;
  if (family() != AF_INET6)
    return true;
  sockaddr_in6 a, b;
  memcpy(&a, addr.data, sizeof(a));
  memcpy(&b, other.addr.data, sizeof(b));
  // The same link-local address on two interfaces names two different endpoints, so the scope must
  // match too.
  return a.sin6_scope_id == b.sin6_scope_id && a.sin6_flowinfo == b.sin6_flowinfo;
}

bool IpInfo::equals(const IpInfo& other) const {
  return port() == other.port() && sameAddress(other);
}

// The text is made on first use and kept. The returned pointer is valid until the address changes
// and drops the caches.
const char* IpInfo::numericHost() const {
  if (numericHostCache.get())
    return numericHostCache.get();
  char host[NI_MAXHOST];
  int code = getnameinfo(sockAddr(), static_cast<socklen_t>(addr.length), host, sizeof(host),
                         nullptr, 0, NI_NUMERICHOST);
  if (code != 0)
    throw GetAddrInfoException("getnameinfo", code);
  numericHostCache = bracketHost(host);
  return numericHostCache.get();
}

const char* IpInfo::endpointName() const {
  if (!endpointNameCache.get()) {
    // Without a default port the port is always written after "::".
    plat::DString name;
    name.appendFormat("%s::%d", numericHost(), port());
    endpointNameCache = plat::String::adopt(name.release());
  }
  return endpointNameCache.get();
}

plat::String IpInfo::displayText(const char* kind, const char* name) const {
  // A given name is used as it is. With name "build", port 22 and kind "tcp" the text is
  // "build::22 (tcp)".
  plat::String host = name ? plat::String(name) : unbracketHost(numericHost());
  plat::DString out;
  out.appendFormat("%s::%d (%s)", host.get(), port(), kind);
  return plat::String::adopt(out.release());
}

void IpInfo::resetStorage() {
  // A buffer of 128 to 257 bytes is kept and its length cut to 128; one outside that range is
  // replaced. The zeroed bytes read as family 0.
  os::ensureSocketUtil();
  if (addr.length < storageSize || addr.length > 2 * storageSize + 1)
    addr.adopt(storageSize, new unsigned char[storageSize]);
  else
    addr.length = storageSize;
  memset(addr.data, 0, storageSize);
  dropCaches();
}

void IpInfo::setLength(int n) {
  os::ensureSocketUtil();
  if (n < 0)
    n = 0;
  // Growing needs a new block, and so does shrinking a buffer of at least 128 bytes below half:
  // 128 to 28 reallocates, 128 to 100 only lowers the length.
  if (n > addr.length || (n < addr.length / 2 && addr.length >= storageSize))
    addr.adopt(n, n > 0 ? new unsigned char[n] : nullptr);
  else
    addr.length = n;
  // The old content is not kept, even when the block is, so callers must fill the buffer after
  // this call.
  if (n > 0)
    memset(addr.data, 0, n);
  dropCaches();
}

IpInfoList::IpInfoList(const std::vector<plat::MBuf<unsigned char>>& sockaddrs,
                       const char* hostName_)
    : hostName(bracketHost(hostName_)) {
  addresses.reserve(sockaddrs.size());
  for (const plat::MBuf<unsigned char>& raw : sockaddrs) {
    IpInfo info;
    // The length is set first because it zeroes the bytes. An empty entry stays in the list with
    // family 0.
    info.setLength(raw.length);
    if (raw.length > 0)
      memcpy(info.data(), raw.data, raw.length);
    addresses.push_back(std::move(info));
  }
}

IpInfoList::IpInfoList(const plat::MBuf<unsigned char>& sockaddr, const char* hostName_)
    : IpInfoList(std::vector<plat::MBuf<unsigned char>>{sockaddr}, hostName_) {}

bool anyCommonAddress(const IpInfoList& a, const IpInfoList& b) {
  for (const IpInfo& x : a.addresses) {
    for (const IpInfo& y : b.addresses) {
      // Entries of family 0 are skipped before equals, whose addressBytes call needs a complete
      // address. Ports must match as well.
      if (x.family() && x.family() == y.family() && x.equals(y))
        return true;
    }
  }
  return false;
}

} // namespace io
