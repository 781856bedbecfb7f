/*
 * Carries the local address of a received datagram over into the control data of its reply. With
 * the option turned on by enable, fromMessage searches the control messages of a received msghdr
 * and copies the kernel's structure into info; the getters, equals and toMessage then work from
 * that copy. family_ tells which structure info holds, so the two change together, and 0 means
 * there is none.
 */
#include "base/io/PktInfo.h"

#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "base/plat/Assertion.h"
#include "base/plat/Exception.h"

namespace io {

namespace {

// The control message layout: an 8-byte length, level and type, data at offset 16, each
// message padded to a multiple of 8 bytes.
constexpr size_t headerSize = 16;
constexpr size_t v6Length = headerSize + sizeof(in6_pktinfo);  // 36
constexpr size_t v4Length = headerSize + sizeof(in_pktinfo);   // 28

// Rounds up to the next multiple of 8: 28 becomes 32, 36 becomes 40, and 40 stays 40.
size_t padded(size_t n) {
  return (n + 7) & ~size_t(7);
}

struct Option {
  int level;
  int name;
  const char* getText;
  const char* setText;
};

// On false, out is left unset, so callers return before they use it.
bool optionFor(int family, Option* out) {
  if (family == AF_INET6) {
    *out = {IPPROTO_IPV6, IPV6_RECVPKTINFO, "getsockopt(IPV6_RECVPKTINFO)",
            "setsockopt(IPV6_RECVPKTINFO)"};
    return true;
  }
  if (family == AF_INET) {
    *out = {IPPROTO_IP, IP_PKTINFO, "getsockopt(IP_PKTINFO)", "setsockopt(IP_PKTINFO)"};
    return true;
  }
  return false;
}

void writeHeader(unsigned char* at, size_t length, int level, int type) {
  cmsghdr header = {};
  header.cmsg_len = length;
  header.cmsg_level = level;
  header.cmsg_type = type;
  memcpy(at, &header, sizeof(header));
}

} // namespace

static_assert(sizeof(cmsghdr) == headerSize && v6Length == 36 && v4Length == 28,
              "the control message layout of Linux");

bool PktInfo::isEnabled(int sock, int family) {
  Option option;
  if (!optionFor(family, &option))
    return false;
  int value = 0;
  socklen_t len = sizeof(value);
  if (getsockopt(sock, option.level, option.name, &value, &len) != 0)
    throw plat::SystemException(option.getText, errno);
  return value != 0;
}

void PktInfo::enable(int sock, int family, bool on) {
  Option option;
  if (!optionFor(family, &option))
    return;
  int value = on ? 1 : 0;
  if (setsockopt(sock, option.level, option.name, &value, sizeof(value)) != 0)
    throw plat::SystemException(option.setText, errno);
}

size_t PktInfo::controlSpace(int family) {
  if (family == AF_INET6)
    return padded(v6Length);
  if (family == AF_INET)
    return padded(v4Length);
  return 0;
}

void PktInfo::clear() {
  family_ = 0;
  info.adopt(0, nullptr);
}

void PktInfo::fromMessage(const msghdr& msg) {
  const unsigned char* base = static_cast<const unsigned char*>(msg.msg_control);
  // A null buffer counts as empty, whatever length the message states.
  size_t total = base ? msg.msg_controllen : 0;
  size_t offset = 0;
  // Every header and every length it declares must lie inside the buffer.
  while (total >= headerSize && offset <= total - headerSize) {
    cmsghdr header;
    // Copied out because nothing guarantees that the buffer is aligned for a cmsghdr.
    memcpy(&header, base + offset, sizeof(header));
    size_t length = header.cmsg_len;
    // A length of 0 would keep offset in place for ever. The comparison subtracts instead of
    // adding to offset, so a huge length cannot wrap around.
    if (length < headerSize || length > total - offset)
      break;
    const unsigned char* data = base + offset + headerSize;
    // The length must match exactly: a message of this type with length 40 is skipped like a
    // foreign one.
    if (header.cmsg_level == IPPROTO_IPV6 && header.cmsg_type == IPV6_PKTINFO && length == v6Length) {
      family_ = AF_INET6;
      info.adopt(sizeof(in6_pktinfo), new unsigned char[sizeof(in6_pktinfo)]);
      memcpy(info.data, data, sizeof(in6_pktinfo));
      return;
    }
    if (header.cmsg_level == IPPROTO_IP && header.cmsg_type == IP_PKTINFO && length == v4Length) {
      family_ = AF_INET;
      info.adopt(sizeof(in_pktinfo), new unsigned char[sizeof(in_pktinfo)]);
      memcpy(info.data, data, sizeof(in_pktinfo));
      return;
    }
    // A length of 20 moves on by 24. Padding may carry offset past total, which the loop condition
    // catches.
    offset += padded(length);
  }
  clear();
}

void PktInfo::toMessage(msghdr& msg) const {
  unsigned char* at = static_cast<unsigned char*>(msg.msg_control);
  if (family_ == AF_INET6) {
    in6_pktinfo data;
    memcpy(&data, info.data, sizeof(data));
    // A link-local address means nothing without its interface, so the index stays. For other
    // addresses 0 leaves the choice of interface to routing.
    if (!IN6_IS_ADDR_LINKLOCAL(&data.ipi6_addr))
      data.ipi6_ifindex = 0;
    writeHeader(at, v6Length, IPPROTO_IPV6, IPV6_PKTINFO);
    memcpy(at + headerSize, &data, sizeof(data));
  } else if (family_ == AF_INET) {
    in_pktinfo stored;
    memcpy(&stored, info.data, sizeof(stored));
    in_pktinfo data = {};
    // Linux reports the address reached in ipi_addr but takes a reply's source from ipi_spec_dst.
    // The index stays 0, so routing picks the interface.
    data.ipi_spec_dst = stored.ipi_addr;
    writeHeader(at, v4Length, IPPROTO_IP, IP_PKTINFO);
    memcpy(at + headerSize, &data, sizeof(data));
  }
}

AddressBytes PktInfo::addressBytes() const {
  // 2 and 10 are Linux's values of AF_INET and AF_INET6. The result points into info, so it must
  // not be used after the next fromMessage.
  PLAT_ASSERT(family_ == 2 || ((family_) == 10));
  if (family_ == AF_INET6)
    return {16, info.data + offsetof(in6_pktinfo, ipi6_addr)};
  return {4, info.data + offsetof(in_pktinfo, ipi_addr)};
}

int PktInfo::interfaceIndex() const {
  if (family_ == AF_INET6) {
    in6_pktinfo data;
    memcpy(&data, info.data, sizeof(data));
    return static_cast<int>(data.ipi6_ifindex);
  }
  if (family_ == AF_INET) {
    in_pktinfo data;
    memcpy(&data, info.data, sizeof(data));
    return data.ipi_ifindex;
  }
  return 0;
}

bool PktInfo::equals(const PktInfo& other) const {
  if (family_ != other.family_)
    return false;
  // Two empty values are equal, and must be settled here because addressBytes asserts on them.
  if (family_ == 0)
    return true;
  AddressBytes mine = addressBytes();
  AddressBytes theirs = other.addressBytes();
  return memcmp(mine.data, theirs.data, mine.length) == 0 &&
         interfaceIndex() == other.interfaceIndex();
}

} // namespace io
