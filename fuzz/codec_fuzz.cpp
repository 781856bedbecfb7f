// Hex, base64 and percent decoding and number parsing of untrusted text: no over-read, a
// failure leaves the output alone, and what decodes re-encodes to the same bytes.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/plat/BinToHex.h"
#include "base/plat/base64.h"
#include "base/plat/numbers.h"
#include "base/plat/percentCoding.h"

namespace {

// Calls abort() rather than assert(), so the checks also hold in builds with NDEBUG and the fuzzer
// sees a crash.
void check(bool ok) {
  if (!ok)
    abort();
}

// Sets wipe beforehand to verify that decoding keeps the flag, whether it succeeds or fails.
void hex(const char* text) {
  plat::MBuf<unsigned char> out;
  out.wipe = true;
  if (!plat::hexToBin(text, &out)) {
    check(out.length == 0 && out.wipe);
    return;
  }
  check(out.wipe && out.length * 2 == static_cast<int>(strlen(text)));
  plat::String again = plat::binToHex(out.data, out.length);
  // Ignores case because the bytes do not record whether a digit was written "a" or "A".
  check(strcasecmp(again.buf, text) == 0);
}

void base64(const char* text) {
  plat::MBuf<unsigned char> out;
  // A marker byte put in beforehand shows whether a failed decode touched the output.
  out.adopt(1, new unsigned char[1]{42});
  if (!plat::base64Decode(text, &out)) {
    check(out.length == 1 && out.data[0] == 42);
    return;
  }
  // Four characters carry at most three bytes; padding only lowers that, so this is an upper
  // bound.
  check(out.length <= static_cast<int>(strlen(text)) * 3 / 4);
}

void percent(const char* text) {
  plat::String decoded;
  try {
    decoded = plat::percentDecode(text, true);
  } catch (const plat::Exception&) {
    return;
  }
  // Decoding can only shrink text: "%41" goes from three characters to one.
  check(strlen(decoded.buf) <= strlen(text));
  plat::String encoded = plat::percentEncode(decoded.buf, true);
  // Runs outside the try block, so an exception on our own encoded text ends the fuzz run as a
  // failure.
  check(strcmp(plat::percentDecode(encoded.buf, false).buf, decoded.buf) == 0);
}

void numbers(const char* text) {
  std::string copy = text;
  char* cursor = copy.data();
  int value;
  // On success the cursor must have passed at least one character and may rest on the terminator,
  // but not beyond it.
  if (plat::parseInt(&value, &cursor, 0))
    check(cursor > copy.data() && cursor <= copy.data() + copy.size());
  try {
    plat::parseIntInRange(text, 10, nullptr, -100, 100);
    plat::parseU64(text, 16);
  } catch (const plat::BadNum&) {
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The copy adds the terminating NUL that the raw input lacks; the decoders see the text up to
  // its first NUL.
  std::string text(reinterpret_cast<const char*>(data), size);
  hex(text.c_str());
  base64(text.c_str());
  percent(text.c_str());
  numbers(text.c_str());
  return 0;
}
