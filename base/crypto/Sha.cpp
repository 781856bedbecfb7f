/*
 * Computes SHA-1 and SHA-2 digests with mbedtls, for a whole stream in one call or piece by piece.
 * The digest size given to the constructor picks the mbedtls family in every later switch, so one
 * object stays with one algorithm. The constructor starts a message, update() may run many times,
 * finish() writes the digest, and reset() must come before the next message. saveState() and
 * restoreState() carry an unfinished message over to another object of the same digest size.
 */
#include "base/crypto/Sha.h"

#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>

#include <algorithm>

#include "base/plat/Assertion.h"
#include "base/plat/strutil.h"
#include "base/rdr/Exceptions.h"
#include "base/rdr/InStream.h"
#include "base/rdr/OutStream.h"

namespace crypto {

// One block large enough for any family's context, so the size can be chosen at run time.
union Sha::Context {
  mbedtls_sha1_context sha1;
  mbedtls_sha256_context sha256;
  mbedtls_sha512_context sha512;
};

Sha::Sha(int digestBits_, bool allowSha1ForLegacyCode)
    : digestBits(digestBits_), context(new Context) {
  // SHA-1 needs the caller's explicit consent; the flag is not kept, as this is the one place that
  // checks it.
  PLAT_ASSERT((digestBits == 160 && allowSha1ForLegacyCode) || digestBits == 224 ||
              digestBits == 256 || digestBits == 384 || digestBits == 512);
  reset();
}

Sha::~Sha() {
  // The context holds chaining values and up to a block of raw input, so it is wiped while the
  // memory is still owned.
  plat::wipeMemory(context, sizeof(Context));
  delete context;
}

void Sha::reset() {
  int rc = 0;
  switch (digestBits) {
  case 160:
    mbedtls_sha1_init(&context->sha1);
    rc = mbedtls_sha1_starts_ret(&context->sha1);
    break;
  case 224:
  case 256:
    mbedtls_sha256_init(&context->sha256);
    // The last argument is mbedtls's is224 flag: 224 and 256 share code but start from different
    // chaining values.
    rc = mbedtls_sha256_starts_ret(&context->sha256, digestBits == 224);
    break;
  case 384:
  case 512:
    mbedtls_sha512_init(&context->sha512);
    rc = mbedtls_sha512_starts_ret(&context->sha512, digestBits == 384);
    break;
  default:
    PLAT_FAIL("unsupported digest size %d", digestBits);
  }
  PLAT_ASSERT(rc == 0);
}

void Sha::update(int len, const uint8_t* data) {
  // mbedtls takes a size_t, so a negative length would turn into a huge one.
  PLAT_ASSERT(len >= 0);
  int rc = 0;
  switch (digestBits) {
  case 160:
    rc = mbedtls_sha1_update_ret(&context->sha1, data, len);
    break;
  case 224:
  case 256:
    rc = mbedtls_sha256_update_ret(&context->sha256, data, len);
    break;
  case 384:
  case 512:
    rc = mbedtls_sha512_update_ret(&context->sha512, data, len);
    break;
  default:
    PLAT_FAIL("unsupported digest size %d", digestBits);
  }
  PLAT_ASSERT(rc == 0);
}

void Sha::finish(uint8_t* out, int bufSize) {
  // The family writes its full digest whatever bufSize says, for example 384 / 8 = 48 bytes.
  PLAT_ASSERT(bufSize >= digestBits/8);
  int rc = 0;
  switch (digestBits) {
  case 160:
    rc = mbedtls_sha1_finish_ret(&context->sha1, out);
    break;
  case 224:
  case 256:
    rc = mbedtls_sha256_finish_ret(&context->sha256, out);
    break;
  case 384:
  case 512:
    rc = mbedtls_sha512_finish_ret(&context->sha512, out);
    break;
  default:
    PLAT_FAIL("unsupported digest size %d", digestBits);
  }
  PLAT_ASSERT(rc == 0);
}

plat::MBuf<unsigned char> Sha::hashStream(int digestBits, rdr::InStream& in, bool allowSha1ForLegacyCode) {
  Sha sha(digestBits, allowSha1ForLegacyCode);
  try {
    for (;;) {
      // Input ends when no byte can be had or when EndOfStream is thrown; both lead to the digest
      // of what was read, and an empty stream gives that of the empty message.
      if (in.nUnread() == 0 && (!in.ensureBytes(false, 1) || in.nUnread() == 0))
        break;
      int n = std::min(in.nUnread(), 4096);
      sha.update(n, in.takeBytes(n));
      in.setCheckpoint();
    }
  } catch (const rdr::EndOfStream&) {
  }
  plat::MBuf<unsigned char> digest;
  digest.adopt(digestBits / 8, new unsigned char[digestBits / 8]);
  sha.finish(digest.data, digest.length);
  return digest;
}

namespace {

// Hands each block of a family's state to io(block, size) in the saved order: length counter,
// chaining values, pending partial block.
template <typename FamilyContext, typename Io>
void transferBlocks(FamilyContext& c, Io io) {
  // For SHA-256 this is 8 + 32 + 64 = 104 bytes, in host byte order.
  io(c.total, static_cast<int>(sizeof(c.total)));
  io(c.state, static_cast<int>(sizeof(c.state)));
  io(c.buffer, static_cast<int>(sizeof(c.buffer)));
}

} // namespace

void Sha::saveState(rdr::OutStream& out) {
  auto write = [&](const void* block, int size) { out.writeBytes(block, size); };
  switch (digestBits) {
  case 160:
    transferBlocks(context->sha1, write);
    break;
  case 224:
  case 256:
    transferBlocks(context->sha256, write);
    // Padding is the same for both sizes, but finish() needs this flag to know how many bytes to
    // write.
    out.writeU8(context->sha256.is224 ? 1 : 0);
    break;
  case 384:
  case 512:
    transferBlocks(context->sha512, write);
    out.writeU8(context->sha512.is384 ? 1 : 0);
    break;
  default:
    PLAT_FAIL("unsupported digest size %d", digestBits);
  }
}

// The stream does not record the digest size, so this object must have been built with the one
// that was saved.
void Sha::restoreState(rdr::InStream& in) {
  auto read = [&](void* block, int size) { in.readBytes(block, size); };
  switch (digestBits) {
  case 160:
    transferBlocks(context->sha1, read);
    break;
  case 224:
  case 256:
    transferBlocks(context->sha256, read);
    context->sha256.is224 = in.readU8();
    break;
  case 384:
  case 512:
    transferBlocks(context->sha512, read);
    context->sha512.is384 = in.readU8();
    break;
  default:
    PLAT_FAIL("unsupported digest size %d", digestBits);
  }
}

} // namespace crypto
