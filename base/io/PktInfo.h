// Packet information of one datagram: the local address it arrived on and its interface, read
// from a received message's control data and written into a reply's, so that the reply leaves
// from the address the request reached.
#pragma once

#include <sys/socket.h>

#include <cstddef>

#include "base/io/IpInfo.h"
#include "base/plat/MBuf.h"

namespace io {

class PktInfo {
public:
  // Whether the socket reports packet information of that family (false for other families).
  static bool isEnabled(int sock, int family);
  static void enable(int sock, int family, bool on);
  // The control buffer a caller provides for one message: 40 for AF_INET6, 32 for AF_INET.
  static size_t controlSpace(int family);

  // Takes the first packet information out of a received message; none clears the value.
  void fromMessage(const msghdr& msg);
  // Writes the value as the first control message; msg_control must hold controlSpace bytes.
  void toMessage(msghdr& msg) const;

  // AF_INET, AF_INET6, or 0 when there is no information.
  int family() const { return family_; }
  // The local address; asking an empty value is a broken invariant.
  AddressBytes addressBytes() const;
  int interfaceIndex() const;
  bool equals(const PktInfo& other) const;

private:
  void clear();

  int family_ = 0;
  plat::MBuf<unsigned char> info;
};

} // namespace io
