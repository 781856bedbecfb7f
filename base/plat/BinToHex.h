// Hexadecimal text to bytes and back, and a hex dump of a block for stream debugging.
#pragma once

#include <cstdint>

#include "base/plat/MBuf.h"
#include "base/plat/String.h"

namespace plat {

// When c is a hex digit (either case): value = value * 16 + digit and true; else false.
bool hexDigitAccumulate(char c, unsigned& value);
// Decodes n digit pairs, high digit first; false at the first pair with a non-digit (the bytes
// before it stay written).
bool hexToBytes(const char* hex, int n, uint8_t* out);
// The whole text as digit pairs into a new block; false (out unchanged) for a null text, an odd
// length or a bad digit. The old block is wiped when out->wipe is set; the flag is kept.
bool hexToBin(const char* hex, MBuf<unsigned char>* out);
// '0'-'9', 'a'-'f'; anything outside 0 to 15 throws AssertionFail.
char hexDigit(int i);
// Two lower-case digits per byte.
String binToHex(const uint8_t* data, int len);

// Writes the block to stderr in lines of 16 bytes with a printable column. A line starts with
// firstPrefix (first line) or otherPrefix, or with the offset as "%04x " when that is null.
void hexDump(const uint8_t* data, int len, const char* firstPrefix, const char* otherPrefix);

} // namespace plat
