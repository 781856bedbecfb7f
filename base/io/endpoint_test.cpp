/*
 * Table-driven checks of the endpoint text functions: escaping, bracketing, formatting, parsing
 * and unescaping. Each table row holds an input with the exact text, port or error it must give,
 * and the failure cases catch EndpointInvalid and compare its message. Tests that compare messages
 * call useEnglishTexts first, because the message is a translated text. The parse tests preset
 * their outputs to values other than the expected ones, so an output left untouched shows up.
 */
#include "base/io/endpoint.h"

#include <gtest/gtest.h>

#include "testsupport/EnglishTexts.h"

namespace {

// The third row holds the kept characters and the fourth every other printable ASCII character, so
// the two fix the border of the kept set. The fifth adds control bytes from both sides of the
// printable range: 0x01 and 0x1f below it, 0x7f above.
TEST(EscapeEndpointComponent, KeepsUnreservedAndEscapesTheRest) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a/b%c", "a%2Fb%25c"},
      {"", ""},
      {"Az09 !$&'()*+,-.;=_~", "Az09 !$&'()*+,-.;=_~"},
      {"\"#%/:<>?@[\\]^`{|}", "%22%23%25%2F%3A%3C%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D"},
      {"\x01\x1f\x7f", "%01%1F%7F"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // bytes of 0x80 and above stay
  };
  for (const Case& c : cases)
    EXPECT_STREQ(io::escapeEndpointComponent(c.in).get(), c.out) << c.in;
}

} // namespace

namespace {

// The messages are compared whole, so new wording in the English catalogue has to be repeated
// here.
const char* const badEscape = "Invalid endpoint: incorrect % escape";
const char* const badPort = "Invalid endpoint: port not correctly specified";
const char* const bracket = "Invalid endpoint: unmatched \"[\" in host";
const char* const empty = "Invalid endpoint: empty host and/or port";
const char* const general = "Invalid endpoint";

TEST(Endpoint, BracketsOnlyHostsWithColons) {
  testsupport::useEnglishTexts();
  EXPECT_STREQ(io::bracketHost("::1").get(), "[::1]");
  EXPECT_STREQ(io::bracketHost("[::1]").get(), "[::1]");
  EXPECT_STREQ(io::bracketHost("10.0.0.1").get(), "10.0.0.1");
  EXPECT_EQ(io::bracketHost(nullptr).get(), nullptr);
  EXPECT_STREQ(io::unbracketHost("[::1]").get(), "::1");
  EXPECT_STREQ(io::unbracketHost("host").get(), "host");
  // Neither text closes its bracket; "[" is the shortest such text, with nothing behind the
  // bracket to look at.
  for (const char* text : {"[::1", "["}) {
    try {
      io::unbracketHost(text);
      ADD_FAILURE() << text;
    } catch (const io::EndpointInvalid& e) {
      EXPECT_STREQ(e.message, bracket);
      EXPECT_STREQ(e.type, "EndpointInvalid");
    }
  }
}

// With base 100 and range 10 the offsets run from 0 to 9: port 101 becomes ":1", while 110 is the
// first port past the range and needs "::110". With range 0 there are no offsets, so 22 is written
// as ":22".
TEST(Endpoint, FormatsPortsAgainstTheBaseAndRange) {
  struct Case {
    const char* host;
    int port, basePort, portRange;
    const char* out;
  } cases[] = {
      {"::1", 101, 100, 10, "[::1]:1"},
      {"::1", 100, 100, 10, "[::1]"},
      {"::1", 22, 100, 10, "[::1]::22"},
      {"::1", 110, 100, 10, "[::1]::110"},
      {"::1", 22, 100, 0, "[::1]:22"},
      {"host", 5900, -1, 0, "host:5900"},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(io::formatEndpoint(c.host, c.port, c.basePort, c.portRange).get(), c.out);
}

// With base 100 and range 10, "host:1" means 100 + 1 = 101, but the 101 of "host:101" is not below
// the range and is the port itself. An offset also needs a base: "host:5" with base -1 gives 5
// although 5 is below 10.
TEST(Endpoint, ParsesHostsAndPorts) {
  struct Case {
    const char* text;
    int basePort, portRange;
    const char* host;
    int port;
  } cases[] = {
      {"host:1", 100, 10, "host", 101},
      {"host::1", 100, 10, "host", 1},
      {"host:101", 100, 10, "host", 101},
      {":3", 100, 10, "localhost", 103},
      {"[::1]", 100, 10, "[::1]", 100},
      {"[::1]:2", 100, 10, "[::1]", 102},
      {"[fe80::1]::443", -1, 0, "[fe80::1]", 443},
      {"", 100, 10, "localhost", 100},
      {"host:", 100, 10, "host", 100},
      {"host::", 100, 10, "host", 100},
      {"host:65535", -1, 0, "host", 65535},
      {"host:5", -1, 10, "host", 5},
  };
  for (const Case& c : cases) {
    plat::String host;
    int port = -1;
    io::parseEndpoint(c.text, &host, &port, c.basePort, c.portRange);
    EXPECT_STREQ(host.get(), c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
  // Without a port wanted, a text without one is fine.
  plat::String host("old");
  io::parseEndpoint("name", &host, nullptr, -1, 0);
  EXPECT_STREQ(host.get(), "name");
}

// The port rows sit on both sides of 1 to 65535, and 99999999999 does not even fit in 32 bits.
// "host" fails because a port is wanted and base -1 supplies none; "host:5" fails in the row where
// the caller passes no place for a port.
TEST(Endpoint, RefusesBrokenTexts) {
  testsupport::useEnglishTexts();
  struct Case {
    const char* text;
    int basePort;
    bool wantPort;
    const char* error;
  } cases[] = {
      {"host:0", -1, true, badPort},     {"host:x", -1, true, badPort},
      {"host: 5", -1, true, badPort},    {"host:-1", -1, true, badPort},
      {"host:65536", -1, true, badPort}, {"host:99999999999", -1, true, badPort},
      {"host", -1, true, badPort},       {"host:5", -1, false, badPort},
      {"[::1]x", -1, true, general},     {"[::1]]:5", -1, true, general},
      {"a[b:5", -1, true, general},      {"[::1", -1, true, bracket},
      {"", -1, true, empty},             {"[]:5", -1, true, empty},
  };
  for (const Case& c : cases) {
    plat::String host("old");
    int port = 0;
    try {
      io::parseEndpoint(c.text, &host, c.wantPort ? &port : nullptr, c.basePort, 10);
      ADD_FAILURE() << c.text;
    } catch (const io::EndpointInvalid& e) {
      EXPECT_STREQ(e.message, c.error) << c.text;
      // A failed parse leaves the host null, not "old", so a caller that catches the exception
      // cannot count on its former value.
      EXPECT_EQ(host.get(), nullptr) << c.text;
    }
  }
}

TEST(Endpoint, UnescapesAndRepairsText) {
  testsupport::useEnglishTexts();
  EXPECT_STREQ(io::unescapeEndpoint("a%2Fb%25c", false).get(), "a/b%c");
  EXPECT_STREQ(io::unescapeEndpoint("a+b", true).get(), "a b");
  EXPECT_STREQ(io::unescapeEndpoint("a+b", false).get(), "a+b");
  // The byte 0xFF never occurs in UTF-8, so it is replaced by U+FFFD, whose encoding is EF BF BD.
  EXPECT_STREQ(io::unescapeEndpoint("%FF", false).get(), "\xef\xbf\xbd");
  // The first two end before both hex digits are there and "zz" is not hex. "%00" is well formed
  // but refused too; a zero byte would end the C string early.
  for (const char* text : {"%", "%4", "%zz", "%00"}) {
    try {
      io::unescapeEndpoint(text, false);
      ADD_FAILURE() << text;
    } catch (const io::EndpointInvalid& e) {
      EXPECT_STREQ(e.message, badEscape);
    }
  }
}

} // namespace
