// The key=value reader fed arbitrary bytes: applying them to a registry must not fail except on
// an overlong line or bad UTF-8 for a string parameter, and a map read from them, written and
// read again, must come back the same (as names are written unescaped, only when no name holds a
// backslash or a line end).

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/plat/ConfigParameter.h"
#include "base/plat/Configuration.h"
#include "base/plat/FileConfig.h"
#include "base/plat/utf8.h"
#include "base/rdr/Exceptions.h"
#include "base/rdr/MemInStream.h"
#include "base/rdr/MemOutStream.h"

namespace {

std::string write(const plat::ConfigValueMap& map) {
  rdr::MemOutStream out;
  plat::FileConfig::writeStream(out, map);
  return std::string(reinterpret_cast<const char*>(out.data()), out.length());
}

bool read(const std::string& text, plat::ConfigValueMap& map) {
  rdr::MemInStream in(text.data(), static_cast<int>(text.size()));
  try {
    plat::FileConfig::readStream(in, map, nullptr);
  } catch (const rdr::StringTooLongException&) {
    return false;
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20)
    return 0;
  std::string text(reinterpret_cast<const char*>(data), size);

  plat::Configuration config("Fuzz", nullptr);
  config.logChanges = false;
  plat::StringParameter str("Str", "d", "", false, &config);
  plat::BoolParameter flag("Flag", "d", false, false, &config);
  plat::IntParameter num("Num", "d", 0, false, &config, -5, 5);
  rdr::MemInStream in(text.data(), static_cast<int>(text.size()));
  try {
    plat::FileConfig::loadStream(in, &config, 10);
  } catch (const rdr::StringTooLongException&) {
  }
  if (!plat::isValidUtf8(str.getValue()) || num.getValue() < -5 || num.getValue() > 5)
    abort();

  plat::ConfigValueMap map;
  if (!read(text, map))
    return 0;
  for (const auto& [name, value] : map) {
    if (strpbrk(name.str(), "\\\n\r"))
      return 0;
  }
  std::string once = write(map);
  plat::ConfigValueMap again;
  if (!read(once, again) || write(again) != once || again.size() != map.size())
    abort();
  return 0;
}
