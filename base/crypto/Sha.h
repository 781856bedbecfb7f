// SHA-1, SHA-224/256 and SHA-384/512 digests (FIPS 180-4), with SHA-1 only for legacy callers.
#pragma once

#include <cstdint>

namespace crypto {

class Sha {
public:
  // digestBits is 160 (only with allowSha1ForLegacyCode), 224, 256, 384 or 512; anything else is
  // an assertion failure. The object starts ready for updates.
  Sha(int digestBits, bool allowSha1ForLegacyCode);
  Sha(const Sha&) = delete;
  Sha& operator=(const Sha&) = delete;
  // Zeroes the whole context before freeing it.
  ~Sha();

  // Starts a new digest of the configured size.
  void reset();
  void update(int len, const uint8_t* data);
  // Writes digestBits/8 bytes into out; bufSize below that is an assertion failure.
  void finish(uint8_t* out, int bufSize);

  const int digestBits;

private:
  union Context;
  Context* context;
};

} // namespace crypto
