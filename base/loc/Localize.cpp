#include "base/loc/Localize.h"

// Message catalogues and the per-thread translation maps arrive with localisation; until then
// every key is shown as itself, which is also what a missing key shows.

namespace loc {

const char* translate(const char* key, const char*, int, bool) {
  return key;
}

} // namespace loc
