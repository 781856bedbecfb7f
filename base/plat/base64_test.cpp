/*
 * Checks decoding against a table of accepted and rejected texts, and that the caller's wipe
 * setting outlives the replaced block.
 */
#include "base/plat/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace plat {
namespace {

TEST(Base64, Decode) {
  struct Case {
    const char* text;
    bool ok;
    std::string expected;
  } cases[] = {
      {"QQ==", true, "A"},
      {"QQ", true, "A"},
      {"QUI=", true, "AB"},
      {"QUI", true, "AB"},
      {"QUJD", true, "ABC"},
      {"QUJDRA==", true, "ABCD"},
      {"", true, ""},
      {"-_8=", true, "\xfb\xff"},
      {"+/8=", true, "\xfb\xff"},
      {"AAAA", true, std::string(3, '\0')},
      {"QQ=", false, ""},
      {"Q", false, ""},
      {"QUJDR", false, ""},
      {"QQ==QQ==", false, ""},
      {"Q===", false, ""},
      {"=QQQ", false, ""},
      {"QQ=x", false, ""},
      {"QUJD=", false, ""},
      {"QU JD", false, ""},
      {"QUJ\xc3\xa9", false, ""},
      {nullptr, false, ""},
  };
  for (const Case& c : cases) {
    // Starts from a block holding 'z', so a rejected text that touched its output would show up as
    // something else.
    MBuf<unsigned char> out;
    out.adopt(1, new unsigned char[1]{'z'});
    EXPECT_EQ(base64Decode(c.text, &out), c.ok) << (c.text ? c.text : "null");
    // The length is passed explicitly because decoded bytes may be zero, as with "AAAA".
    std::string got(reinterpret_cast<const char*>(out.data), out.length);
    EXPECT_EQ(got, c.ok ? c.expected : "z") << (c.text ? c.text : "null");
  }
}

TEST(Base64, DecodingKeepsTheWipeFlag) {
  MBuf<unsigned char> secret;
  secret.wipe = true;
  // Eight digits carry 48 bits, exactly the six bytes expected below.
  ASSERT_TRUE(base64Decode("c2VjcmV0", &secret));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(secret.data), secret.length), "secret");
  EXPECT_TRUE(secret.wipe);
}

} // namespace
} // namespace plat
