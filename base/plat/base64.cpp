#include "base/plat/base64.h"

namespace plat {

namespace {

int digitValue(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+' || c == '-')
    return 62;
  if (c == '/' || c == '_')
    return 63;
  return -1;
}

// The number of digits before the padding, or -1 when the text is not base64.
int countDigits(const char* text, int len) {
  if (len % 4 == 1)
    return -1;
  for (int i = 0; i < len; ++i) {
    if (text[i] != '=') {
      if (digitValue(text[i]) < 0)
        return -1;
      continue;
    }
    bool thirdOfTwo = i % 4 == 2 && i == len - 2 && text[len - 1] == '=';
    bool last = i % 4 == 3 && i == len - 1;
    return thirdOfTwo || last ? i : -1;
  }
  return len;
}

} // namespace

bool base64Decode(const char* text, MBuf<unsigned char>* out) {
  if (!text)
    return false;
  int digits = countDigits(text, strLen(text));
  if (digits < 0)
    return false;
  // Only complete bytes count: the unused low bits of a short last group are dropped.
  int len = static_cast<int>(int64_t(digits) * 6 / 8);
  MBuf<unsigned char> block;
  block.wipe = true;
  block.adopt(len, len ? new unsigned char[len] : nullptr);
  unsigned bits = 0;
  int bitCount = 0;
  for (int i = 0, n = 0; i < digits; ++i) {
    bits = (bits << 6 | digitValue(text[i])) & 0xFFFFFF;
    bitCount += 6;
    if (bitCount >= 8) {
      bitCount -= 8;
      block.data[n++] = static_cast<unsigned char>(bits >> bitCount);
    }
  }
  bool wipe = out->wipe;
  *out = std::move(block);
  out->wipe = wipe;
  return true;
}

} // namespace plat
