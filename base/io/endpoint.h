// Endpoint texts: how connections name their ends in logs and in peer descriptions. A TCP
// endpoint is a host, written in square brackets when it holds ':', optionally followed by
// ":" and a port offset from a base port or by "::" and a port; an empty host is "localhost".
#pragma once

#include "base/plat/Exception.h"
#include "base/plat/String.h"

namespace io {

// An endpoint text that breaks the rules; the message is the translated io_error_endpoint_* text.
class EndpointInvalid : public plat::Exception {
public:
  explicit EndpointInvalid(const char* text);
};

// A host holding ':' (and not yet bracketed) in square brackets; null stays null.
plat::String bracketHost(const char* host);
// What lies between the brackets of "[...]"; any other text unchanged. "[" without "]" throws.
plat::String unbracketHost(const char* text);

// The bracketed host, then nothing when port is basePort, ":port" when portRange is 0, "::port"
// when port lies outside basePort .. basePort + portRange - 1, else ":" and the offset.
plat::String formatEndpoint(const char* host, int port, int basePort, int portRange);

// Splits text into *hostOut (brackets kept; "localhost" for an empty host) and *portOut. A
// ":n" with n below portRange is an offset from basePort; "::n" is always a port. basePort -1
// means there is no default port. portOut may be null when the text names no port.
void parseEndpoint(const char* text, plat::String* hostOut, int* portOut, int basePort,
                   int portRange);

// Percent-decodes an endpoint part and repairs invalid UTF-8; a bad escape throws.
plat::String unescapeEndpoint(const char* text, bool plusAsBlank);

// Percent-escapes one part of an endpoint path: ASCII letters, digits, bytes of 0x80 and above
// and the characters " !$&'()*+,-.;=_~" stay; every other byte becomes "%XX" (upper-case hex).
plat::String escapeEndpointComponent(const char* text);

} // namespace io
