// The JSON parser fed arbitrary bytes must fail cleanly or give a document that writes back to
// text which parses again to the same text.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/plat/JsonReader.h"
#include "base/rdr/MemInStream.h"

namespace {

std::unique_ptr<char[]> writeBack(const plat::JsonRef& value) {
  return std::unique_ptr<char[]>(plat::jsonToText(*value));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 20)
    return 0;
  // The first byte picks the mode: strict or lenient, from memory or from a stream.
  bool strict = data[0] & 1;
  bool fromStream = data[0] & 2;
  const uint8_t* text = data + 1;
  int len = static_cast<int>(size - 1);

  plat::JsonRef value;
  try {
    if (fromStream) {
      rdr::MemInStream in(text, len);
      plat::JsonReader reader(in, strict);
      value = plat::parseJson(reader, nullptr);
      if (in.pos() > len)
        abort();
    } else {
      plat::JsonReader reader(text, len, strict);
      value = plat::parseJson(reader, "application/json; charset=utf-8");
    }
  } catch (const plat::JsonException&) {
    return 0;
  }

  std::unique_ptr<char[]> written = writeBack(value);
  plat::JsonRef again;
  try {
    plat::JsonReader reader(written.get(), static_cast<int>(strlen(written.get())), true);
    again = plat::parseJson(reader, nullptr);
  } catch (const plat::JsonException&) {
    abort();
  }
  if (strcmp(writeBack(again).get(), written.get()) != 0)
    abort();
  return 0;
}
