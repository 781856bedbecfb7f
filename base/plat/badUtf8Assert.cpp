/*
 * Exposes a boolean parameter, off by default, through one accessor that reads its value on every
 * call.
 */
#include "base/plat/ConfigParameter.h"
#include "base/plat/utf8.h"

namespace plat {

namespace {
BoolParameter badUtf8Assert("_BadUtf8Assert",
                            "Make bad UTF-8 cause an assertion failure for debugging", false,
                            true);
} // namespace

bool badUtf8Asserts() {
  return badUtf8Assert.getValue();
}

} // namespace plat
