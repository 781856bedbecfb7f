/*
 * Checks socket address values built from host text, raw bytes and live sockets against their
 * texts, classification and comparison results. The larger tests loop over a table of cases and
 * stream the host or length into each expectation, so a failure names its row. The socket test is
 * the one that binds a real socket; the rest compare values with fixed expectations.
 */
#include "base/io/IpInfo.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "base/io/PktInfo.h"
#include "base/io/endpoint.h"
#include "base/plat/Assertion.h"

#include "testsupport/EnglishTexts.h"

namespace {

TEST(IpInfo, NumericHostsAndTheirTexts) {
  struct Case {
    const char* host;
    int port;
    int family;
    const char* numeric;
    const char* endpoint;
    const char* display;
  } cases[] = {
      {"::1", 80, AF_INET6, "[::1]", "[::1]::80", "::1::80 (TCP)"},
      {"[::1]", 80, AF_INET6, "[::1]", "[::1]::80", "::1::80 (TCP)"},
      {"10.0.0.1", 80, AF_INET, "10.0.0.1", "10.0.0.1::80", "10.0.0.1::80 (TCP)"},
      {"2001:db8::7", 5900, AF_INET6, "[2001:db8::7]", "[2001:db8::7]::5900",
       "2001:db8::7::5900 (TCP)"},
  };
  for (const Case& c : cases) {
    io::IpInfo info(c.host, c.port);
    EXPECT_EQ(info.family(), c.family) << c.host;
    EXPECT_EQ(info.port(), c.port) << c.host;
    EXPECT_STREQ(info.numericHost(), c.numeric) << c.host;
    EXPECT_STREQ(info.endpointName(), c.endpoint) << c.host;
    // displayText drops the brackets that the other two texts keep: [::1]::80 becomes ::1::80
    // (TCP).
    EXPECT_STREQ(info.displayText("TCP", nullptr).get(), c.display) << c.host;
  }
  EXPECT_STREQ(io::IpInfo("::1", 80).displayText("TCP", "name").get(), "name::80 (TCP)");
}

TEST(IpInfo, RefusesNamesAndBrokenText) {
  // userText is translated, so the language is fixed before its wording is compared.
  testsupport::useEnglishTexts();
  try {
    // Most systems can resolve this name, so the exception shows that names are refused rather
    // than looked up.
    io::IpInfo("localhost", 80);
    ADD_FAILURE();
  } catch (const io::GetAddrInfoException& e) {
    EXPECT_EQ(e.code, EAI_NONAME);
    EXPECT_STREQ(e.type, "GetAddrInfo");
    EXPECT_STREQ(e.userText(), "No such host is known");
    EXPECT_NE(strstr(e.message, "getaddrinfo: '"), nullptr);
  }
  // An unclosed bracket is reported as a malformed endpoint, not as a resolver failure.
  EXPECT_THROW(io::IpInfo("[::1", 80), io::EndpointInvalid);
}

// Several rows sit on range edges. fe80::/10 fixes only the first ten bits, so febf::1 is still
// link-local while fec0::1 is just outside.
TEST(IpInfo, Classification) {
  struct Case {
    const char* host;
    bool loopback, any, linkLocal;
  } cases[] = {
      {"127.0.0.1", true, false, false}, {"127.0.0.2", false, false, false},
      {"::1", true, false, false},       {"0.0.0.0", false, true, false},
      {"::", false, true, false},        {"169.254.10.1", false, false, true},
      {"fe80::1", false, false, true},   {"febf::1", false, false, true},
      {"fec0::1", false, false, false},  {"192.168.1.1", false, false, false},
  };
  for (const Case& c : cases) {
    io::IpInfo info(c.host, 1);
    EXPECT_EQ(info.isLoopback(), c.loopback) << c.host;
    EXPECT_EQ(info.isAny(), c.any) << c.host;
    EXPECT_EQ(info.isLinkLocal(), c.linkLocal) << c.host;
  }
  EXPECT_TRUE(io::IpInfo(7, true, AF_INET6).isLoopback());
  EXPECT_TRUE(io::IpInfo(7, false, AF_INET).isAny());
  EXPECT_EQ(io::IpInfo(7, false, AF_INET).port(), 7);
}

TEST(IpInfo, ComparesAddressesWithAndWithoutPorts) {
  io::IpInfo a("10.0.0.1", 80), b("10.0.0.1", 81), c("10.0.0.2", 80);
  EXPECT_TRUE(a.sameAddress(b));
  EXPECT_FALSE(a.equals(b));
  EXPECT_TRUE(a.equals(io::IpInfo("10.0.0.1", 80)));
  EXPECT_FALSE(a.sameAddress(c));
  // The IPv4-mapped form carries the same four bytes but stays an AF_INET6 address, so the
  // families differ.
  EXPECT_FALSE(a.sameAddress(io::IpInfo("::ffff:10.0.0.1", 80)));

  // The address bytes are identical; the %1 suffix changes only the scope id.
  io::IpInfo scope0("fe80::", 1), scope2("fe80::%1", 1);
  EXPECT_FALSE(scope0.sameAddress(scope2));

  io::IpInfoList one(plat::MBuf<unsigned char>(), "::1");
  EXPECT_STREQ(one.hostName.get(), "[::1]");
  std::vector<plat::MBuf<unsigned char>> raw(2);
  for (const io::IpInfo* info : {&a, &c}) {
    plat::MBuf<unsigned char>& bytes = raw[info == &a ? 0 : 1];
    bytes.adopt(info->length(), new unsigned char[info->length()]);
    memcpy(bytes.data, info->sockAddr(), info->length());
  }
  io::IpInfoList both(raw, "host");
  io::IpInfoList other(raw[1], "other");
  EXPECT_TRUE(io::anyCommonAddress(both, other));
  EXPECT_FALSE(io::anyCommonAddress(one, other));
}

TEST(IpInfo, RawAddressesMustMatchTheirFamily) {
  sockaddr_in6 six = {};
  six.sin6_family = AF_INET6;
  sockaddr_in four = {};
  four.sin_family = AF_INET;
  sockaddr_un local = {};
  local.sun_family = AF_UNIX;
  // The AF_UNIX row uses the IPv4 size, so only its family can get it refused.
  struct Case {
    const void* addr;
    int len;
    bool ok;
  } cases[] = {
      {&six, sizeof(six), true},   {&four, sizeof(four), true},
      {&six, sizeof(four), false},  // IPv6 family in an IPv4-sized buffer
      {&four, sizeof(six), false},  {&local, sizeof(four), false},
      {&four, 1, false},
  };
  for (const Case& c : cases) {
    bool ok = true;
    try {
      io::IpInfo info(c.addr, c.len);
    } catch (const plat::Exception&) {
      ok = false;
    }
    EXPECT_EQ(ok, c.ok) << c.len;
  }
}

TEST(IpInfo, FromAddressBytesAndPacketInformation) {
  plat::MBuf<unsigned char> four;
  four.adopt(4, new unsigned char[4]{192, 0, 2, 1});
  EXPECT_STREQ(io::IpInfo(four, 9).endpointName(), "192.0.2.1::9");
  plat::MBuf<unsigned char> sixteen;
  sixteen.adopt(16, new unsigned char[16]{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  io::IpInfo linkLocal(sixteen, 9);
  EXPECT_TRUE(linkLocal.isLinkLocal());
  EXPECT_EQ(linkLocal.port(), 9);
}

TEST(IpInfo, SocketEnds) {
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the system choose a free port at bind, which is why the address read back must
  // have a non-zero one.
  io::IpInfo any(0, true, AF_INET);
  ASSERT_EQ(bind(sock, any.sockAddr(), any.length()), 0);
  io::IpInfo local(sock, true);
  EXPECT_TRUE(local.isLoopback());
  EXPECT_NE(local.port(), 0);
  EXPECT_THROW(io::IpInfo(sock, false), plat::SystemException);  // not connected
  close(sock);

  // This socket does have a local address, but its family is neither IPv4 nor IPv6, so the failure
  // is an assertion and not a system error.
  int unixSock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_THROW(io::IpInfo(unixSock, true), plat::AssertionFail);
  close(unixSock);
}

TEST(IpInfo, StorageForReceiving) {
  // Starting from a filled value shows that resetStorage clears old bytes as well as growing the
  // buffer.
  io::IpInfo info("10.0.0.1", 80);
  info.resetStorage();
  EXPECT_EQ(info.length(), 128);
  for (int i = 0; i < 128; ++i)
    ASSERT_EQ(info.data()[i], 0);
  info.setLength(-3);
  EXPECT_EQ(info.length(), 0);
  info.setLength(28);
  EXPECT_EQ(info.length(), 28);
}

} // namespace
