#include "base/crypto/Sha.h"

#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>

#include "base/plat/Assertion.h"
#include "base/plat/strutil.h"

namespace crypto {

// One block large enough for any family's context, so the size can be chosen at run time.
union Sha::Context {
  mbedtls_sha1_context sha1;
  mbedtls_sha256_context sha256;
  mbedtls_sha512_context sha512;
};

Sha::Sha(int digestBits_, bool allowSha1ForLegacyCode)
    : digestBits(digestBits_), context(new Context) {
  PLAT_ASSERT((digestBits == 160 && allowSha1ForLegacyCode) || digestBits == 224 ||
              digestBits == 256 || digestBits == 384 || digestBits == 512);
  reset();
}

Sha::~Sha() {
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

} // namespace crypto
