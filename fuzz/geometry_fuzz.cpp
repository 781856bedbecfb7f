// Size and rectangle texts from parameters: no over-read, failures leave the output alone, and
// an accepted size-and-position rectangle has the size it was given.

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/plat/geometry.h"
#include "base/rfb/Rect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  int wh[2] = {INT_MIN, INT_MAX};
  if (!plat::parseSize(wh, text.c_str()) && (wh[0] != INT_MIN || wh[1] != INT_MAX))
    abort();

  rfb::Rect untouched(-1, -2, -3, -4);
  rfb::Rect rect = untouched;
  bool ok = plat::parseRect(&rect, text.c_str());
  if (!ok && rect != untouched)
    abort();
  size_t x = text.find('x'), comma = text.find(',');
  bool sizeForm = x != std::string::npos && (comma == std::string::npos || x < comma);
  if (ok && sizeForm) {
    int sized[2];
    if (!plat::parseSize(sized, text.substr(0, text.find(" at ")).c_str()) ||
        sized[0] != rect.width() || sized[1] != rect.height())
      abort();
  }
  return 0;
}
