// Text between the process (UTF-8) and X's text properties (UTF8_STRING, Latin-1 STRING, cut
// buffers), keeping every byte: properties carry a length, so a NUL is text like any other byte.
#pragma once

#include "base/plat/MBuf.h"

namespace tx {

// Each run between NULs is converted as plat's conversions convert a text; the NULs stay.
plat::MBuf<char> latin1ToUtf8Bytes(int len, const char* latin1);
plat::MBuf<char> utf8ToLatin1Bytes(int len, const char* utf8);
// Every invalid UTF-8 sequence replaced by U+FFFD.
plat::MBuf<char> sanitiseUtf8Bytes(int len, const char* bytes);

} // namespace tx
