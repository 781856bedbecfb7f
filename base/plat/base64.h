// Base64 decoding of binary values, standard and URL-safe alphabets alike.
#pragma once

#include "base/plat/MBuf.h"

namespace plat {

// Decodes text ('+' or '-' for 62, '/' or '_' for 63; padding optional, '=' only as padding).
// On success out's block is replaced (the old one wiped when out->wipe is set, the flag kept);
// on failure, including a null text, out is unchanged and the result is false.
bool base64Decode(const char* text, MBuf<unsigned char>* out);

} // namespace plat
