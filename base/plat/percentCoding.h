// Percent decoding and encoding of endpoint names.
#pragma once

#include "base/plat/String.h"

namespace plat {

// Replaces each "%XX" (two hex digits, either case) by its byte and, with plusAsSpace, each '+'
// by a blank. A '%' without two hex digits after it, or one that decodes to a NUL byte, throws
// "Bad percent encoding". A null text gives a null string.
String percentDecode(const char* text, bool plusAsSpace);
// Keeps ASCII letters and digits, '*', '-', '.' and '_', and bytes of 0x80 and above unless
// encodeNonAscii; every other byte becomes '%' and two upper-case hex digits.
String percentEncode(const char* text, bool encodeNonAscii);

} // namespace plat
