// SHA-1, SHA-224/256 and SHA-384/512 digests (FIPS 180-4), with SHA-1 only for legacy callers.
#pragma once

#include <cstdint>

#include "base/plat/MBuf.h"

namespace rdr {
class InStream;
class OutStream;
} // namespace rdr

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
  // Writes digestBits/8 bytes into out; bufSize below that is an assertion failure. A digest
  // that decides trust is compared with plat::secureCompare, never memcmp.
  void finish(uint8_t* out, int bufSize);

  // The digest of the rest of the stream, read in place up to 4096 bytes at a time; each piece
  // hashed is committed with a checkpoint. The end of the stream, or no data for now, ends it.
  static plat::MBuf<unsigned char> hashStream(int digestBits, rdr::InStream& in, bool allowSha1ForLegacyCode);

  // The running state as raw host-order blocks (92, 105 or 209 bytes by family); only a digest of
  // the same size built by the same program can restore it.
  void saveState(rdr::OutStream& out);
  void restoreState(rdr::InStream& in);

  const int digestBits;

private:
  union Context;
  Context* context;
};

} // namespace crypto
