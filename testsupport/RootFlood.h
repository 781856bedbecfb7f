// Another X client that changes one root property as fast as it can (see ClientFlood.h).
#pragma once

#include "testsupport/ClientFlood.h"

namespace testsupport {

class RootFlood : public ClientFlood {
public:
  RootFlood(const std::string& displayName, const char* property)
      : ClientFlood(displayName, rootProperty, property) {}
};

} // namespace testsupport
