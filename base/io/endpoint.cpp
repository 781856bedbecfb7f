#include "base/io/endpoint.h"

#include <cstring>

#include "base/plat/DString.h"

namespace io {

namespace {

bool keptInComponent(unsigned char c) {
  if (c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
    return true;
  return c != 0 && strchr(" !$&'()*+,-.;=_~", c) != nullptr;
}

} // namespace

plat::String escapeEndpointComponent(const char* text) {
  plat::DString out;
  out.append("");
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (keptInComponent(*p))
      out.append(reinterpret_cast<const char*>(p), 1);
    else
      out.appendFormat("%%%.2X", *p);
  }
  return plat::String::adopt(out.release());
}

} // namespace io
