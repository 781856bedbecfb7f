// A configuration parameter set at priority 10 for the object's lifetime.
#pragma once

#include <stdexcept>

#include "base/plat/ConfigParameter.h"
#include "base/plat/Configuration.h"

namespace testsupport {

class ParamOverride {
public:
  ParamOverride(const char* name, const char* value) : name(name) {
    if (!plat::Configuration::global()->set(name, value, 10))
      throw std::runtime_error(name);
  }
  ~ParamOverride() { plat::Configuration::global()->requireParam(name)->unset(10, false); }
  ParamOverride(const ParamOverride&) = delete;
  ParamOverride& operator=(const ParamOverride&) = delete;

private:
  const char* name;
};

} // namespace testsupport
