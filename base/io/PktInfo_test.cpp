/*
 * Checks packet information first on hand-built control buffers and then on real loopback sockets.
 * Control lays out messages byte by byte, so a case can declare a length that its data does not
 * have. The results are read back through family, through the written control message, or through
 * an IpInfo made from the value.
 */
#include "base/io/PktInfo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

namespace {

// A control buffer laid out as the kernel lays out received control messages.
struct Control {
  std::vector<unsigned char> bytes;

  // Appends one message, with room for the larger of the declared and the real length, rounded up
  // to 8. A declared 8 without data still takes 16 bytes for the header, and a declared 40 with 20
  // data bytes takes 40.
  void add(int level, int type, size_t declaredLength, const void* data, size_t dataLength) {
    size_t at = bytes.size();
    bytes.resize(at + ((std::max(declaredLength, sizeof(cmsghdr) + dataLength) + 7) & ~size_t(7)));
    cmsghdr header = {};
    header.cmsg_len = declaredLength;
    header.cmsg_level = level;
    header.cmsg_type = type;
    memcpy(&bytes[at], &header, sizeof(header));
    memcpy(&bytes[at + sizeof(header)], data, dataLength);
  }
  // The message points into bytes, so a later add may leave it dangling. An empty buffer is passed
  // as null.
  msghdr message() {
    msghdr msg = {};
    msg.msg_control = bytes.empty() ? nullptr : bytes.data();
    msg.msg_controllen = bytes.size();
    return msg;
  }
};

in_pktinfo v4Info(const char* addr, int ifindex) {
  in_pktinfo info = {};
  info.ipi_ifindex = ifindex;
  inet_pton(AF_INET, addr, &info.ipi_addr);
  return info;
}

in6_pktinfo v6Info(const char* addr, int ifindex) {
  in6_pktinfo info = {};
  info.ipi6_ifindex = ifindex;
  inet_pton(AF_INET6, addr, &info.ipi6_addr);
  return info;
}

TEST(PktInfo, ReadsOnlyWellFormedInformation) {
  in_pktinfo four = v4Info("192.0.2.7", 2);
  in6_pktinfo six = v6Info("2001:db8::1", 3);
  int other = 0;
  struct Case {
    const char* what;
    std::function<void(Control&)> build;
    int family;
  } cases[] = {
      {"IPv4", [&](Control& c) { c.add(IPPROTO_IP, IP_PKTINFO, 28, &four, sizeof(four)); }, AF_INET},
      {"IPv6", [&](Control& c) { c.add(IPPROTO_IPV6, IPV6_PKTINFO, 36, &six, sizeof(six)); },
       AF_INET6},
      {"IPv6 of length 40", [&](Control& c) { c.add(IPPROTO_IPV6, IPV6_PKTINFO, 40, &six, sizeof(six)); },
       0},
      {"after another message",
       [&](Control& c) {
         // The declared 20 takes up 24 bytes, so the second message is found only if the reader
         // pads its step in the same way.
         c.add(SOL_SOCKET, SO_TIMESTAMP, 20, &other, sizeof(other));
         c.add(IPPROTO_IP, IP_PKTINFO, 28, &four, sizeof(four));
       },
       AF_INET},
      {"none", [](Control&) {}, 0},
      {"declared length past the buffer",
       [&](Control& c) {
         // Starts from a well-formed message of 32 bytes and then overwrites its header. 4096
         // reaches far past the buffer, so the walk has to stop there and find nothing.
         c.add(IPPROTO_IP, IP_PKTINFO, 28, &four, sizeof(four));
         cmsghdr header;
         memcpy(&header, c.bytes.data(), sizeof(header));
         header.cmsg_len = 4096;
         header.cmsg_type = 99;
         memcpy(c.bytes.data(), &header, sizeof(header));
       },
       0},
      {"length below a header",
       [&](Control& c) { c.add(IPPROTO_IP, IP_PKTINFO, 8, &four, 0); }, 0},
  };
  for (const Case& c : cases) {
    Control control;
    c.build(control);
    msghdr msg = control.message();
    io::PktInfo info;
    // A previous value is always replaced.
    Control previous;
    previous.add(IPPROTO_IP, IP_PKTINFO, 28, &four, sizeof(four));
    msghdr previousMsg = previous.message();
    // Starting from an IPv4 value makes the cases that expect 0 prove that fromMessage clears, not
    // merely that a new object is empty.
    info.fromMessage(previousMsg);
    info.fromMessage(msg);
    EXPECT_EQ(info.family(), c.family) << c.what;
  }
}

TEST(PktInfo, WritesTheReplyInformation) {
  struct Case {
    const char* addr;
    int ifindex;
    // The link-local fe80::1 keeps interface 3 in the reply, while the global 2001:db8::1 is
    // written with 0.
    int wantIfindex;
  } cases[] = {{"fe80::1", 3, 3}, {"2001:db8::1", 3, 0}};
  for (const Case& c : cases) {
    in6_pktinfo six = v6Info(c.addr, c.ifindex);
    Control in;
    in.add(IPPROTO_IPV6, IPV6_PKTINFO, 36, &six, sizeof(six));
    msghdr inMsg = in.message();
    io::PktInfo info;
    info.fromMessage(inMsg);
    std::vector<unsigned char> out(io::PktInfo::controlSpace(AF_INET6));
    msghdr outMsg = {};
    outMsg.msg_control = out.data();
    // CMSG_FIRSTHDR returns null when this length is smaller than a header, so it must be set for
    // the check below as well.
    outMsg.msg_controllen = out.size();
    info.toMessage(outMsg);
    cmsghdr* header = CMSG_FIRSTHDR(&outMsg);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->cmsg_len, 36u);
    in6_pktinfo written;
    memcpy(&written, CMSG_DATA(header), sizeof(written));
    EXPECT_EQ(static_cast<int>(written.ipi6_ifindex), c.wantIfindex) << c.addr;
    EXPECT_EQ(memcmp(&written.ipi6_addr, &six.ipi6_addr, 16), 0);

    // Packet information carries no port, so the caller supplies it.
    io::IpInfo from(info, 7);
    EXPECT_EQ(from.port(), 7);
  }

  in_pktinfo four = v4Info("192.0.2.7", 2);
  Control in;
  in.add(IPPROTO_IP, IP_PKTINFO, 28, &four, sizeof(four));
  msghdr inMsg = in.message();
  io::PktInfo info;
  info.fromMessage(inMsg);
  EXPECT_STREQ(io::IpInfo(info, 53).endpointName(), "192.0.2.7::53");
  std::vector<unsigned char> out(io::PktInfo::controlSpace(AF_INET));
  msghdr outMsg = {};
  outMsg.msg_control = out.data();
  outMsg.msg_controllen = out.size();
  info.toMessage(outMsg);
  in_pktinfo written;
  memcpy(&written, CMSG_DATA(CMSG_FIRSTHDR(&outMsg)), sizeof(written));
  // The received address moves to ipi_spec_dst, and the other two fields are zero although the
  // received structure had both set.
  EXPECT_EQ(written.ipi_ifindex, 0);
  EXPECT_EQ(written.ipi_spec_dst.s_addr, four.ipi_addr.s_addr);
  EXPECT_EQ(written.ipi_addr.s_addr, 0u);
}

TEST(PktInfo, ComparesAndSizes) {
  io::PktInfo a, b;
  EXPECT_TRUE(a.equals(b));
  EXPECT_EQ(io::PktInfo::controlSpace(AF_UNIX), 0u);
  EXPECT_EQ(io::PktInfo::controlSpace(AF_INET), 32u);
  EXPECT_EQ(io::PktInfo::controlSpace(AF_INET6), 40u);
  in_pktinfo four = v4Info("192.0.2.7", 2);
  Control c;
  c.add(IPPROTO_IP, IP_PKTINFO, 28, &four, sizeof(four));
  msghdr msg = c.message();
  a.fromMessage(msg);
  // One value is IPv4 and the other empty, so the families already differ and no address is
  // compared.
  EXPECT_FALSE(a.equals(b));
  b.fromMessage(msg);
  EXPECT_TRUE(a.equals(b));
}

// A datagram over loopback carries the address it was sent to.
TEST(PktInfo, LoopbackDatagrams) {
  for (int family : {AF_INET, AF_INET6}) {
    int receiver = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    io::IpInfo loopback(0, true, family);
    ASSERT_EQ(bind(receiver, loopback.sockAddr(), loopback.length()), 0);
    EXPECT_FALSE(io::PktInfo::isEnabled(receiver, family));
    // The kernel attaches packet information only while the option is on, so this comes before the
    // datagram is sent.
    io::PktInfo::enable(receiver, family, true);
    EXPECT_TRUE(io::PktInfo::isEnabled(receiver, family));
    // Read after bind, so that it holds the port the socket really got, which the sender needs.
    io::IpInfo bound(receiver, true);

    int sender = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(sendto(sender, "x", 1, 0, bound.sockAddr(), bound.length()), 1);
    char byte;
    iovec iov = {&byte, 1};
    // Larger than the 32 or 40 bytes needed. recvmsg then lowers msg_controllen to what it filled
    // in.
    std::vector<unsigned char> control(256);
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    ASSERT_EQ(recvmsg(receiver, &msg, 0), 1);
    io::PktInfo info;
    info.fromMessage(msg);
    ASSERT_EQ(info.family(), family);
    EXPECT_TRUE(io::IpInfo(info, 1).isLoopback());
    close(sender);
    close(receiver);
  }
  // An unsupported family is answered before the socket is touched, so any descriptor will do. In
  // the next line the family is valid and the descriptor is what fails.
  EXPECT_FALSE(io::PktInfo::isEnabled(0, AF_UNIX));
  EXPECT_THROW(io::PktInfo::isEnabled(-1, AF_INET), plat::SystemException);
}

} // namespace
