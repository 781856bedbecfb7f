/*
 * Turns hex text into bytes and bytes into hex text. Decoding rests on digitValue, whose -1 for a
 * non-digit becomes a false result in the decoders, and the MBuf constructor turns that into an
 * exception. Encoding goes through hexDigit, so upper-case input comes back in lower case after a
 * round trip.
 */
#include "base/plat/BinToHex.h"

#include <cstdio>

#include "base/plat/Assertion.h"
#include "base/plat/Exception.h"

namespace plat {

namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

} // namespace

bool hexDigitAccumulate(char c, unsigned& value) {
  int digit = digitValue(c);
  if (digit < 0)
    return false;
  value = value * 16 + digit;
  return true;
}

bool hexToBytes(const char* hex, int n, uint8_t* out) {
  for (int i = 0; i < n; ++i) {
    int high = digitValue(hex[2 * i]);
    // A text that ends early stops here: its terminator is no digit, and the character after it is
    // not read.
    if (high < 0)
      return false;
    int low = digitValue(hex[2 * i + 1]);
    if (low < 0)
      return false;
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

bool hexToBin(const char* hex, MBuf<unsigned char>* out) {
  if (!hex)
    return false;
  int len = strLen(hex);
  if (len % 2)
    return false;
  // Decoding goes into a temporary so that a bad digit leaves out as it was. It is marked for
  // wiping because it may hold part of a secret.
  MBuf<unsigned char> block;
  block.wipe = true;
  block.adopt(len / 2, len ? new unsigned char[len / 2] : nullptr);
  if (!hexToBytes(hex, len / 2, block.data))
    return false;
  // The caller's flag is saved and put back, so that the temporary's own setting does not replace
  // it.
  bool wipe = out->wipe;
  *out = std::move(block);
  out->wipe = wipe;
  return true;
}

template <>
MBuf<unsigned char>::MBuf(const char* hexText) {
  if (!hexToBin(hexText, this))
    throw Exception("Bad hex string");
}

char hexDigit(int i) {
  PLAT_ASSERT_THROW(i >= 0 && i <= 15);
  return "0123456789abcdef"[i];
}

String binToHex(const uint8_t* data, int len) {
  if (len < 0)
    len = 0;
  char* text = new char[2 * len + 1];
  for (int i = 0; i < len; ++i) {
    text[2 * i] = hexDigit(data[i] >> 4);
    text[2 * i + 1] = hexDigit(data[i] & 15);
  }
  text[2 * len] = '\0';
  return String::adopt(text);
}

void hexDump(const uint8_t* data, int len, const char* firstPrefix, const char* otherPrefix) {
  for (int offset = 0; offset < len; offset += 16) {
    const char* prefix = offset == 0 ? firstPrefix : otherPrefix;
    if (prefix)
      fputs(prefix, stderr);
    else
      fprintf(stderr, "%04x ", offset);
    int count = len - offset < 16 ? len - offset : 16;
    // Runs over all 16 places so that the printable column lines up: 5 bytes leave 11 gaps of
    // three spaces.
    for (int i = 0; i < 16; ++i) {
      if (i < count)
        fprintf(stderr, "%02x ", data[offset + i]);
      else
        fputs("   ", stderr);
      if (i % 4 == 3)
        fputc(' ', stderr);
    }
    char printable[17];
    for (int i = 0; i < count; ++i) {
      uint8_t c = data[offset + i];
      printable[i] = c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '.';
    }
    printable[count] = '\0';
    fprintf(stderr, "%s\n", printable);
  }
  fflush(stderr);
}

} // namespace plat
