#include "base/plat/utf8.h"

// The _BadUtf8Assert setting joins the parameter registry when parameters exist; until then bad
// UTF-8 always throws.

namespace plat {

bool badUtf8Asserts() {
  return false;
}

} // namespace plat
