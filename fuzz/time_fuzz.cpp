// Time texts from files and peers: the parsers never overflow or read past the text, and a parsed
// ISO-8601 time written back as UTC text parses to the same value to the millisecond.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/plat/DString.h"
#include "base/plat/time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  int64_t t;
  if (plat::parseIso8601(&t, text.c_str())) {
    plat::DString written;
    written.setIso8601Utc(t, true);
    int64_t belowMs = (t % plat::ticksPerMs + plat::ticksPerMs) % plat::ticksPerMs;
    int64_t back;
    // An offset may carry the time before year 1 or after 9999, which the parser refuses.
    if (plat::parseIso8601(&back, written.str()) && back != t - belowMs)
      abort();
  }

  int64_t ticks;
  plat::parseDuration(&ticks, text.c_str());

  unsigned year, day;
  int month;
  if (plat::parseDateText(&year, &month, &day, text.c_str()) &&
      (month < 1 || month > 12 || day < 1 || day > 31 || year < 1 || year > 9999))
    abort();
  return 0;
}
