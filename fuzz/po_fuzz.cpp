// Catalogue files come from translation directories: the reader never crashes or reads past its
// input, every registered key is non-empty, every text is valid UTF-8, and the texts go through
// the placeholder formatter with arguments of every kind without harm.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/loc/Localize.h"
#include "base/loc/catalogueFile.h"
#include "base/loc/formatString.h"
#include "base/plat/Exception.h"
#include "base/plat/utf8.h"
#include "base/rdr/MemInStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  loc::Localize& registry = loc::Localize::instance();
  rdr::MemInStream in(data, static_cast<int>(size));
  try {
    loc::readCatalogue(in, "fuzz.po", "xfuzz", registry);
  } catch (const plat::Exception&) {
    // An overlong line ends the reading; what was read before it stays registered.
  }

  if (loc::Localize::Catalogue* catalogue = registry.findCatalogue("xfuzz")) {
    loc::FormatArg third(-7);
    loc::FormatArg second(255u, &third);
    loc::FormatArg first("arg", &second);
    for (const auto& [key, entry] : *catalogue) {
      const char* text = entry.translation.text;
      if (!*key || !plat::isValidUtf8(key) || !plat::isValidUtf8(text))
        abort();
      plat::DString out;
      loc::formatString(out, text, &first);
      loc::formatString(out, text, &third);
      loc::formatString(out, text, nullptr);
    }
    registry.languages.erase(plat::String("xfuzz"));
  }

  std::string line(reinterpret_cast<const char*>(data), size);
  plat::DString value;
  try {
    loc::parsePoString(line.c_str(), value);
  } catch (const plat::Exception&) {
  }
  return 0;
}
