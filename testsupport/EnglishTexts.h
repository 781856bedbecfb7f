// Makes the process's translation map serve English, so that tests can compare translated
// texts whatever the machine's locale settings.
#pragma once

#include "base/loc/Localize.h"

namespace testsupport {

inline void useEnglishTexts() {
  loc::Localize::instance().setLocales({plat::String("en_US")}, nullptr);
}

} // namespace testsupport
