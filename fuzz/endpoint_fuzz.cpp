// Endpoint texts from outside: parsing either accepts a host and a port in range or throws
// EndpointInvalid, and an accepted endpoint formats back to a text that parses to the same.
// The packet-information reader walks arbitrary control data without reading past it.

#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/io/PktInfo.h"
#include "base/io/endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // up to the first NUL, as a C string would be read

  for (int basePort : {-1, 0, 5900}) {
    plat::String host;
    int port = 0;
    try {
      io::parseEndpoint(text.c_str(), &host, &port, basePort, 100);
    } catch (const io::EndpointInvalid&) {
      if (host.get())
        abort();
      continue;
    }
    if (!host.get() || port < 1 || port > 65535)
      abort();
    plat::String inner = io::unbracketHost(host.get());
    plat::String again = io::formatEndpoint(inner.get(), port, -1, 0);
    plat::String host2;
    int port2 = 0;
    io::parseEndpoint(again.get(), &host2, &port2, -1, 0);
    if (port2 != port || strcmp(host2.get(), io::bracketHost(inner.get()).get()) != 0)
      abort();
  }
  try {
    io::unescapeEndpoint(text.c_str(), size % 2 == 0);
  } catch (const io::EndpointInvalid&) {
  }

  std::vector<unsigned char> control(data, data + size);
  msghdr msg = {};
  msg.msg_control = control.empty() ? nullptr : control.data();
  msg.msg_controllen = control.size();
  io::PktInfo info;
  info.fromMessage(msg);
  if (info.family() != 0 && info.addressBytes().length == 0)
    abort();
  return 0;
}
