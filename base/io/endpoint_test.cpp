#include "base/io/endpoint.h"

#include <gtest/gtest.h>

namespace {

TEST(EscapeEndpointComponent, KeepsUnreservedAndEscapesTheRest) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a/b%c", "a%2Fb%25c"},
      {"", ""},
      {"Az09 !$&'()*+,-.;=_~", "Az09 !$&'()*+,-.;=_~"},
      {"\"#%/:<>?@[\\]^`{|}", "%22%23%25%2F%3A%3C%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D"},
      {"\x01\x1f\x7f", "%01%1F%7F"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // bytes of 0x80 and above stay
  };
  for (const Case& c : cases)
    EXPECT_STREQ(io::escapeEndpointComponent(c.in).get(), c.out) << c.in;
}

} // namespace
