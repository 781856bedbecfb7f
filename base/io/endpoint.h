// Endpoint texts: how connections name their ends in logs and in peer descriptions.
#pragma once

#include "base/plat/String.h"

namespace io {

// Percent-escapes one part of an endpoint path: ASCII letters, digits, bytes of 0x80 and above
// and the characters " !$&'()*+,-.;=_~" stay; every other byte becomes "%XX" (upper-case hex).
plat::String escapeEndpointComponent(const char* text);

} // namespace io
