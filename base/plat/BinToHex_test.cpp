/*
 * Checks decoding, encoding and the dump layout against fixed texts. The decoding tests start from
 * known bytes in the output, so that a failed call shows what it left alone, and the dump tests
 * capture stderr to compare its exact spacing.
 */
#include "base/plat/BinToHex.h"

#include <gtest/gtest.h>

#include <string>

#include "base/plat/Assertion.h"

namespace plat {
namespace {

std::string bytes(const MBuf<unsigned char>& block) {
  return std::string(reinterpret_cast<const char*>(block.data), block.length);
}

TEST(BinToHex, HexDigitAccumulate) {
  unsigned value = 0;
  for (char c : {'1', 'a', 'F'})
    EXPECT_TRUE(hexDigitAccumulate(c, value));
  EXPECT_EQ(value, 0x1AFu);
  // These are the neighbours of the three digit ranges, such as '/' before '0' and ':' after '9',
  // plus the terminator.
  for (char c : {'g', 'G', '/', ':', '@', '`', '\0'})
    EXPECT_FALSE(hexDigitAccumulate(c, value)) << c;
  EXPECT_EQ(value, 0x1AFu);
}

TEST(BinToHex, HexToBytesStopsAtTheFirstBadPair) {
  uint8_t out[3] = {0, 0, 0};
  // Two pairs are asked for, so the odd fifth digit is not looked at.
  EXPECT_TRUE(hexToBytes("0aFf7", 2, out));
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[1], 0xFF);
  uint8_t partial[3] = {0, 0, 0};
  EXPECT_FALSE(hexToBytes("01x203", 3, partial));
  EXPECT_EQ(partial[0], 0x01);
  // The pair "x2" failed, so this byte keeps its zero and only the 01 before it was written.
  EXPECT_EQ(partial[1], 0);
}

TEST(BinToHex, HexToBin) {
  struct Case {
    const char* hex;
    bool ok;
    std::string expected;
  } cases[] = {
      {"0aFF", true, "\x0a\xff"},
      {"", true, ""},
      {"abc", false, ""},
      {"zz", false, ""},
      {"00 1", false, ""},
      {nullptr, false, ""},
  };
  for (const Case& c : cases) {
    MBuf<unsigned char> out(std::string("0102").c_str());
    bool ok = hexToBin(c.hex, &out);
    EXPECT_EQ(ok, c.ok) << (c.hex ? c.hex : "null");
    EXPECT_EQ(bytes(out), c.ok ? c.expected : std::string("\x01\x02"));
  }
}

TEST(BinToHex, DecodingKeepsTheWipeFlag) {
  MBuf<unsigned char> secret;
  secret.wipe = true;
  ASSERT_TRUE(hexToBin("c0ffee", &secret));
  EXPECT_EQ(bytes(secret), "\xc0\xff\xee");
  EXPECT_TRUE(secret.wipe);
}

TEST(BinToHex, HexConstructor) {
  // The length is given because the first byte is zero and would end a plain C string.
  EXPECT_EQ(bytes(MBuf<unsigned char>("00ab")), std::string("\x00\xab", 2));
  try {
    MBuf<unsigned char> bad("0g");
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.message, "Bad hex string");
  }
}

TEST(BinToHex, HexDigitAndBinToHex) {
  EXPECT_EQ(hexDigit(0), '0');
  EXPECT_EQ(hexDigit(9), '9');
  EXPECT_EQ(hexDigit(10), 'a');
  EXPECT_EQ(hexDigit(15), 'f');
  for (int bad : {-1, 16}) {
    try {
      hexDigit(bad);
      ADD_FAILURE() << bad;
    } catch (const AssertionFail& a) {
      EXPECT_STREQ(a.expr, "i >= 0 && i <= 15");
      EXPECT_STREQ(a.file, "base/plat/BinToHex");
    }
  }
  const uint8_t data[] = {0x00, 0xAB, 0x7F};
  EXPECT_STREQ(binToHex(data, 3).buf, "00ab7f");
  EXPECT_STREQ(binToHex(data, 0).buf, "");
}

TEST(BinToHex, HexDump) {
  const uint8_t short5[] = {'A', 'B', 'C', 'D', 'E'};
  testing::internal::CaptureStderr();
  hexDump(short5, 5, nullptr, nullptr);
  std::string out = testing::internal::GetCapturedStderr();
  // Eleven missing bytes take three spaces each, and the groups ending at places 8, 12 and 16 add
  // one more each: 33 + 3.
  EXPECT_EQ(out, "0000 41 42 43 44  45 " + std::string(33 + 3, ' ') + "ABCDE\n");

  uint8_t data[18];
  for (int i = 0; i < 18; ++i)
    data[i] = static_cast<uint8_t>(i + 0x1E);
  testing::internal::CaptureStderr();
  hexDump(data, 18, " <-- ", "     ");
  out = testing::internal::GetCapturedStderr();
  // 0x1E and 0x1F are not printable and show as dots, while the dot on the second line is the byte
  // 0x2E itself.
  EXPECT_EQ(out,
            " <-- 1e 1f 20 21  22 23 24 25  26 27 28 29  2a 2b 2c 2d  .. !\"#$%&'()*+,-\n"
            "     2e 2f " + std::string(14 * 3 + 4, ' ') + "./\n");

  testing::internal::CaptureStderr();
  hexDump(data, 17, nullptr, nullptr);
  out = testing::internal::GetCapturedStderr();
  // The 17th byte starts a second line at offset 16, written as 0010.
  EXPECT_NE(out.find("\n0010 2e "), std::string::npos) << out;
}

} // namespace
} // namespace plat
