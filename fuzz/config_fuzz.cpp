// Setting parameters by name from outside text ("setParams", the command line, configuration
// files): every kind's text form, aliases and the Log value. Input: name '\n' value.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/plat/Configuration.h"
#include "base/plat/LogDest.h"
#include "base/plat/LogSrc.h"
#include "base/plat/utf8.h"

namespace {

struct DiscardingDest : plat::LogDest {
  DiscardingDest() : plat::LogDest("fuzzdiscard") {}
  void write(int, const char*, const char*) override {}
};

const char* const options[] = {"Auto", "On", "Off", nullptr};

struct Params {
  plat::Configuration config{"Fuzz", nullptr};
  plat::Configuration child{"FuzzChild", nullptr};
  plat::BoolParameter b{"Bool", "d", false, false, &config};
  plat::IntParameter i{"Int", "d", 0, false, &config, -5, 1000};
  plat::EnumParameter e{"Enum", "d", "on", options, false, &config, "noPolicy"};
  plat::StringParameter s{"String", "d", "", false, &child};
  plat::S64Parameter l{"S64", "d", 0, false, &child};
  plat::BinaryParameter bin{"Binary", "d", 0, nullptr, false, &child};
  plat::ParameterAlias both{"Int", "Enum", "Both"};
  plat::ParameterAlias self{"Both", "S64"};
  DiscardingDest dest;

  Params() {
    config.setChild(&child, true);
    config.addAlias("Both", &both);
    config.addAlias("Self", &self);
    child.addAlias("both", &self);
    // Set-up is over, as in a running program: lines no destination takes are not stored.
    plat::finishEarlyLogging();
  }
};

// Log values with faulty elements are reported on stderr; keep that out of the fuzzer's log.
void applyLogQuietly(const char* spec) {
  static int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  int saved = dup(2);
  dup2(devNull, 2);
  plat::setLogSpecOverride(spec);
  dup2(saved, 2);
  close(saved);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Params params;
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t newline = input.find('\n');
  std::string name = input.substr(0, newline);
  const char* value = nullptr;
  std::string valueText;
  if (newline != std::string::npos) {
    valueText = input.substr(newline + 1);
    value = valueText.c_str();
  }
  int priority = size > 0 ? static_cast<int>(data[size - 1] % 40) - 5 : 10;

  try {
    params.config.set(name.c_str(), value, priority);
  } catch (const plat::BadUtf8&) {
    if (plat::isValidUtf8(value))
      abort();
  }
  if (name == "Log")
    applyLogQuietly(value);

  plat::ConfigParameter* const all[] = {&params.b, &params.i, &params.e,
                                        &params.s, &params.l, &params.bin};
  for (plat::ConfigParameter* p : all) {
    // Whatever a parameter holds reads back through its own text form.
    plat::String text = p->valueText();
    if (!p->setFromText(text.get(), p->priority()))
      abort();
    // Each input starts from the defaults.
    for (const auto& entry : p->valueTexts())
      p->unset(entry.first, false);
  }
  return 0;
}
