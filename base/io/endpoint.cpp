/*
 * Converts between endpoint text and a host with a port, and escapes or unescapes such text. One
 * colon before a number means an offset from basePort if it is below portRange, and two colons
 * mean the port itself; formatEndpoint writes what parseEndpoint reads. Hosts keep their IPv6
 * brackets until unbracketHost removes them. Bad input ends in EndpointInvalid with a translated
 * text.
 */
#include "base/io/endpoint.h"

#include <cstring>

#include "base/io/ioMessages.h"
#include "base/loc/Localize.h"
#include "base/plat/DString.h"
#include "base/plat/percentCoding.h"
#include "base/plat/utf8.h"

namespace io {

static const bool ioMessagesRegistered = (registerIoMessages(), true);

namespace {

[[noreturn]] void invalid(const char* key, const char* file, int line) {
  throw EndpointInvalid(loc::translate(key, file, line, false));
}
// A macro, so that the file and line passed on are those of the place that found the error.
#define QIV_ENDPOINT_INVALID(key) invalid(key, __FILE__, __LINE__)

bool keptInComponent(unsigned char c) {
  // Bytes from 0x80 up are kept, so UTF-8 text stays readable.
  if (c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
    return true;
  // strchr also finds the terminating zero, hence the test for 0. Characters with a meaning in
  // endpoints, such as ':', '[', ']' and '%', are not in the list and get escaped.
  return c != 0 && strchr(" !$&'()*+,-.;=_~", c) != nullptr;
}

// A port number: one or more decimal digits and nothing else, within the int range.
bool parsePortNumber(const char* text, int* out) {
  if (!*text)
    return false;
  long long value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9')
      return false;
    value = value * 10 + (*p - '0');
    // Checked after each digit, so value stays far below the long long limit however many digits
    // follow.
    if (value > 0x7fffffff)
      return false;
  }
  *out = static_cast<int>(value);
  return true;
}

} // namespace

EndpointInvalid::EndpointInvalid(const char* text) : plat::Exception(text) {
  setType("EndpointInvalid");
}

// Only a host with a colon and no opening bracket is wrapped: "fe80::1" becomes "[fe80::1]", and
// "[::1]" stays as it is. Null gives an empty String.
plat::String bracketHost(const char* host) {
  if (!host)
    return plat::String();
  if (host[0] != '[' && strchr(host, ':')) {
    plat::DString out;
    out.appendFormat("[%s]", host);
    return plat::String::adopt(out.release());
  }
  return plat::String(host);
}

plat::String unbracketHost(const char* text) {
  if (!text || text[0] != '[')
    return plat::String(text);
  size_t len = strlen(text);
  // A lone "[" has length 1 and is refused; "[::1]" has length 5 and yields the 3 characters
  // between.
  if (len < 2 || text[len - 1] != ']')
    QIV_ENDPOINT_INVALID("io_error_endpoint_bracket");
  return plat::String(text + 1, static_cast<int>(len - 2));
}

// With basePort 5900 and portRange 100, port 5900 adds nothing, 5901 gives ":1", 5999 gives ":99"
// and 6000 gives "::6000". With portRange 0 the full port follows a single colon.
plat::String formatEndpoint(const char* host, int port, int basePort, int portRange) {
  plat::DString out;
  plat::String bracketed = bracketHost(host);
  out.append(bracketed.get() ? bracketed.get() : "");
  if (port == basePort)
    ;
  else if (portRange == 0)
    out.appendFormat(":%d", port);
  else if (port < basePort || port > basePort + portRange - 1)
    out.appendFormat("::%d", port);
  else
    out.appendFormat(":%d", port - basePort);
  return plat::String::adopt(out.release());
}

void parseEndpoint(const char* text, plat::String* hostOut, int* portOut, int basePort,
                   int portRange) {
  *hostOut = plat::String();
  if (!text)
    text = "";
  if (!*text && basePort < 0)
    QIV_ENDPOINT_INVALID("io_error_endpoint_empty");

  // The host part, brackets included.
  size_t hostLen;
  if (text[0] == '[') {
    // For "[::1]:5" the host length is 5, both brackets counted, and the rest starts at the colon.
    const char* close = strchr(text, ']');
    if (!close)
      QIV_ENDPOINT_INVALID("io_error_endpoint_bracket");
    if (close == text + 1)
      QIV_ENDPOINT_INVALID("io_error_endpoint_empty");
    hostLen = close - text + 1;
  } else {
    // Without brackets the first colon ends the host, so "::1" is an empty host with the absolute
    // port 1.
    const char* colon = strchr(text, ':');
    hostLen = colon ? static_cast<size_t>(colon - text) : strlen(text);
  }

  // What follows the host: nothing, ":", "::", ":n" or "::n".
  const char* rest = text + hostLen;
  bool portGiven = false;
  bool absolute = false;
  int number = 0;
  if (*rest) {
    if (*rest != ':')
      QIV_ENDPOINT_INVALID("io_error_endpoint_general");
    ++rest;
    if (*rest == ':') {
      absolute = true;
      ++rest;
    }
    if (*rest) {
      // A null portOut means the caller takes no port, so a number is refused, while a bare
      // trailing colon still passes.
      if (!parsePortNumber(rest, &number) || !portOut)
        QIV_ENDPOINT_INVALID("io_error_endpoint_badport");
      portGiven = true;
    }
  }

  if (portOut) {
    // With basePort 5900 and portRange 100, ":1" gives 5901, but ":100" and "::1" give 100 and 1.
    // A negative basePort means there is no default, so the text must name a port.
    int port;
    if (portGiven)
      port = (!absolute && basePort >= 0 && number < portRange) ? basePort + number : number;
    else if (basePort < 0)
      QIV_ENDPOINT_INVALID("io_error_endpoint_badport");
    else
      port = basePort;
    if (port < 1 || port > 65535)
      QIV_ENDPOINT_INVALID("io_error_endpoint_badport");
    *portOut = port;
  }

  if (hostLen == 0) {
    *hostOut = plat::String("localhost");
    return;
  }
  // Only the enclosing pair of brackets may stand in the host.
  size_t innerStart = text[0] == '[' ? 1 : 0;
  // The scan leaves out the enclosing brackets, but the stored host includes them.
  size_t innerEnd = text[0] == '[' ? hostLen - 1 : hostLen;
  for (size_t i = innerStart; i < innerEnd; ++i) {
    if (text[i] == '[' || text[i] == ']')
      QIV_ENDPOINT_INVALID("io_error_endpoint_general");
  }
  *hostOut = plat::String(text, static_cast<int>(hostLen));
}

plat::String unescapeEndpoint(const char* text, bool plusAsBlank) {
  plat::String decoded;
  try {
    // Decoding comes first, because escapes can produce bytes that are not valid UTF-8, which the
    // sanitising below then handles.
    decoded = plat::percentDecode(text, plusAsBlank);
  } catch (const plat::Exception&) {
    QIV_ENDPOINT_INVALID("io_error_endpoint_badescape");
  }
  if (!decoded.get())
    return decoded;
  return plat::sanitiseUtf8(decoded.get());
}

plat::String escapeEndpointComponent(const char* text) {
  plat::DString out;
  out.append("");
  // Unsigned bytes keep the range tests and the two hex digits right: ':' becomes "%3A" and a
  // newline "%0A". The text must not be null.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (keptInComponent(*p))
      out.append(reinterpret_cast<const char*>(p), 1);
    else
      out.appendFormat("%%%.2X", *p);
  }
  return plat::String::adopt(out.release());
}

} // namespace io
