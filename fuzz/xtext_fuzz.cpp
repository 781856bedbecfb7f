// Other clients' text properties hold any bytes: each run between NULs is repaired or converted
// on its own, every NUL is kept, and Latin-1 survives the way to UTF-8 and back unchanged.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/plat/utf8.h"
#include "uilibs/tx/XText.h"

namespace {

size_t nulCount(const char* bytes, int len) {
  size_t n = 0;
  for (int i = 0; i < len; ++i)
    n += bytes[i] == 0;
  return n;
}

// Every run between NULs is valid UTF-8.
bool runsAreValidUtf8(const char* bytes, int len) {
  for (const char *run = bytes, *end = bytes + len; run < end;) {
    const char* nul = static_cast<const char*>(memchr(run, 0, size_t(end - run)));
    const char* stop = nul ? nul : end;
    if (!plat::isValidUtf8(run, stop))
      return false;
    run = nul ? nul + 1 : end;
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  int len = static_cast<int>(size);

  plat::MBuf<char> repaired = tx::sanitiseUtf8Bytes(len, bytes);
  if (!runsAreValidUtf8(repaired.data, repaired.length) ||
      nulCount(repaired.data, repaired.length) != nulCount(bytes, len))
    abort();
  if (runsAreValidUtf8(bytes, len) &&
      (repaired.length != len || (len > 0 && memcmp(repaired.data, bytes, size) != 0)))
    abort();

  plat::MBuf<char> utf8 = tx::latin1ToUtf8Bytes(len, bytes);
  plat::MBuf<char> latin1 = tx::utf8ToLatin1Bytes(utf8.length, utf8.data);
  if (latin1.length != len || (len > 0 && memcmp(latin1.data, bytes, size) != 0))
    abort();
  tx::utf8ToLatin1Bytes(len, bytes);
  return 0;
}
