// The command-line parser fed arbitrary arguments (the input split at NUL bytes): every list is
// either taken whole, stopped at a help switch, or refused with BadCmdLineArg naming the argument
// where it stopped; values that were set stay within their parameters' ranges.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/plat/ConfigParameter.h"
#include "base/plat/Configuration.h"
#include "base/plat/utf8.h"

namespace {

int helpCalls = 0;

void countHelp(int mode, plat::Configuration*) {
  if (mode < 0 || mode > 2)
    abort();
  ++helpCalls;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16)
    return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos)
      end = text.size();
    words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::vector<char*> argv;
  for (std::string& w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);

  plat::Configuration config("Fuzz", nullptr);
  config.logChanges = false;
  plat::Configuration child("Child", nullptr);
  config.setChild(&child, true);
  plat::StringParameter log("Log", "d", "", false, &config);
  plat::BoolParameter flag("Flag", "d", false, false, &config);
  plat::IntParameter num("Num", "d", 0, false, &child, -5, 5);
  plat::ParameterAlias both("Log", "Num");
  config.addAlias("Both", &both);

  bool useHelp = !words.empty() && !words[0].empty() && (words[0][0] & 1);
  helpCalls = 0;
  try {
    config.parseCommandLine(argv.data(), useHelp ? countHelp : nullptr);
  } catch (const plat::BadCmdLineArg& e) {
    if (strncmp(e.message, "plat_bad_argument", 17) != 0 && strstr(e.message, "'") == nullptr)
      abort();
  } catch (const plat::BadUtf8&) {
  }
  if (helpCalls > 1 || (helpCalls && !useHelp))
    abort();
  if (num.getValue() < -5 || num.getValue() > 5 || !plat::isValidUtf8(log.getValue()))
    abort();
  return 0;
}
