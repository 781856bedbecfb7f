// Validation and repair of untrusted UTF-8 must agree and never read past the input.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/plat/utf8.h"

// Copies the input and adds a NUL outside the checked range, then aborts if validation and repair
// disagree or if capped or escaped output breaks its bounds; the final conversions' results go
// unchecked.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  const char* begin = text.data();
  const char* end = begin + size;

  bool valid = plat::isValidUtf8(begin, end);
  plat::String repaired = plat::sanitiseUtf8(begin, end, -1);
  if (!plat::isValidUtf8(repaired.get(), nullptr))
    abort();
  size_t upToNul = strlen(begin);
  if (valid && strcmp(repaired.get(), begin) != 0)
    abort();
  if (!valid && strlen(repaired.get()) == upToNul && memcmp(repaired.get(), begin, upToNul) == 0)
    abort();

  // The cap runs from 0 to 63: 130 bytes give 2, 64 give 0, so the result must be empty.
  plat::String capped = plat::sanitiseUtf8(begin, end, static_cast<int>(size % 64));
  if (strlen(capped.get()) > size % 64 || !plat::isValidUtf8(capped.get(), nullptr))
    abort();

  plat::String escaped = plat::escapeForLog(begin, '~');
  // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
  // control characters.
  for (const char* p = escaped.get(); *p; ++p)
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F)
      abort();
  int latin1Len = 0;
  plat::utf8ToLatin1(begin, static_cast<int>(size), &latin1Len);
  plat::utf8DisplayWidth(begin, end);
  return 0;
}
