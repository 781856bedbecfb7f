/*
 * Runs the digest class against the published example messages and against itself. Most tests
 * compare hex text, so a failure prints both digests; digestOf feeds a message in pieces of a
 * chosen size and serves as the reference for the stream and saved-state tests. Those tests reach
 * the same bytes by another path: a memory stream, a pipe read through a small buffer, or a state
 * moved between objects. The death tests cover constructor arguments and output sizes that must
 * abort.
 */
#include "base/crypto/Sha.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/plat/BinToHex.h"
#include "base/rdr/FdInStream.h"
#include "base/rdr/MemInStream.h"
#include "base/rdr/MemOutStream.h"

namespace {

std::string toHex(const uint8_t* data, int len) {
  // Returning a std::string makes EXPECT_EQ compare the characters even when the other side is a
  // plain char pointer.
  return plat::binToHex(data, len).buf;
}

// The chunk must be above zero, or pos would never advance. An empty message makes no update call
// at all, and the legacy flag is passed just for 160 bits, the one size that needs it.
std::string digestOf(int bits, const std::string& message, int chunk) {
  crypto::Sha sha(bits, bits == 160);
  for (size_t pos = 0; pos < message.size(); pos += chunk) {
    // The last piece may be short: a million bytes in chunks of 7 gives 142857 full pieces and one
    // final byte.
    int len = static_cast<int>(std::min<size_t>(chunk, message.size() - pos));
    sha.update(len, reinterpret_cast<const uint8_t*>(message.data() + pos));
  }
  // 64 bytes hold the largest digest, 512 bits; smaller ones fill just the first bits / 8 bytes,
  // which is all that gets printed.
  uint8_t out[64];
  sha.finish(out, sizeof(out));
  return toHex(out, bits / 8);
}

const std::string abc = "abc";
const std::string msg448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string msg896 = "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
                           "lmnopqrsmnopqrstnopqrstu";
const std::string millionA(1000000, 'a');

struct Vector {
  int bits;
  const std::string* message;
  const char* digest;
};

// The examples published with FIPS 180.
const Vector vectors[] = {
    {160, &abc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {224, &abc, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {256, &abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {384, &abc, "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {512, &abc, "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
                "454d4423643ce80e2a9ac94fa54ca49f"},
    {160, &msg448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {224, &msg448, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
    {256, &msg448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {384, &msg896, "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
    {512, &msg896, "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433a"
                   "c7d329eeb6dd26545e96e55b874be909"},
    {160, &millionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {224, &millionA, "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67"},
    {256, &millionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {384, &millionA, "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985"},
    {512, &millionA, "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31b"
                     "eb009c5c2c49aa2e4eadb217ad8cc09b"},
};

TEST(Sha, PublishedVectors) {
  for (const Vector& v : vectors) {
    SCOPED_TRACE(testing::Message() << v.bits << " bits, " << v.message->size() << " bytes");
    EXPECT_EQ(digestOf(v.bits, *v.message, static_cast<int>(v.message->size())), v.digest);
    // Pieces that straddle block boundaries give the same digest.
    EXPECT_EQ(digestOf(v.bits, *v.message, 7), v.digest);
  }
}

TEST(Sha, ResetStartsOver) {
  crypto::Sha sha(256, false);
  sha.update(5, reinterpret_cast<const uint8_t*>("noise"));
  sha.reset();
  sha.update(3, reinterpret_cast<const uint8_t*>("abc"));
  uint8_t out[32];
  sha.finish(out, sizeof(out));
  // Entry 2 of the table is the 256-bit digest of "abc", so reordering the table breaks this
  // check.
  EXPECT_EQ(toHex(out, 32), vectors[2].digest);
}

TEST(Sha, FinishWritesOnlyTheDigest) {
  // 512 bits is left out because it fills the buffer and leaves no tail to check. For 224 bits the
  // digest takes bytes 0 to 27, and bytes 28 to 63 must keep the filler.
  for (int bits : {224, 256, 384}) {
    SCOPED_TRACE(bits);
    crypto::Sha sha(bits, false);
    uint8_t out[64];
    memset(out, 0xEE, sizeof(out));
    sha.finish(out, sizeof(out));
    for (int i = bits / 8; i < 64; ++i)
      ASSERT_EQ(out[i], 0xEE) << "byte " << i;
  }
}

std::string hexOf(const plat::MBuf<unsigned char>& digest) {
  return toHex(digest.data, digest.length);
}

TEST(Sha, HashStreamDigestsTheRestOfAMemoryStream) {
  std::string data(10000, '\0');
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i * 7);
  rdr::MemInStream in(data.data(), static_cast<int>(data.size()));
  // Skipping one byte shows that hashing starts at the current position. The 9999 bytes left
  // exceed the 4096-byte limit for one piece, so the stream is hashed in several pieces, while the
  // reference takes them in one update.
  in.skip(1);
  plat::MBuf<unsigned char> digest = crypto::Sha::hashStream(256, in, false);
  EXPECT_EQ(digest.length, 32);
  EXPECT_FALSE(digest.wipe);
  EXPECT_EQ(hexOf(digest), digestOf(256, data.substr(1), 9999));
  EXPECT_EQ(in.pos(), 10000);

  rdr::MemInStream empty("", 0);
  EXPECT_EQ(hexOf(crypto::Sha::hashStream(512, empty, false)),
            "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f"
            "63b931bd47417a81a538327af927da3e");
}

TEST(Sha, HashStreamReadsThroughRefillsToTheEndOfADescriptor) {
  // The message is 112 bytes and the stream's buffer holds 16, so hashing needs several refills.
  // The write end is closed first, because a pipe reports its end only when no writer is left.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], msg896.data(), msg896.size()), static_cast<ssize_t>(msg896.size()));
  close(fds[1]);
  {
    rdr::FdInStream in(fds[0], 16);
    // Entry 8 of the table is the 384-bit digest of this same message.
    EXPECT_EQ(hexOf(crypto::Sha::hashStream(384, in, false)), vectors[8].digest);
  }
  close(fds[0]);
}

TEST(Sha, SavedStateContinuesInAnotherObject) {
  struct Family {
    int bits;
    int stateSize;
  };
  std::string message = millionA.substr(0, 1000);
  for (Family f : {Family{160, 92}, Family{224, 105}, Family{256, 105}, Family{384, 209}, Family{512, 209}}) {
    SCOPED_TRACE(f.bits);
    crypto::Sha first(f.bits, true);
    // 100 bytes leave a partial block pending in every family.
    first.update(100, reinterpret_cast<const uint8_t*>(message.data()));
    rdr::MemOutStream saved;
    first.saveState(saved);
    ASSERT_EQ(saved.length(), f.stateSize);

    crypto::Sha second(f.bits, true);
    // The second object gets other input first, so the final digest matches only if restoring
    // replaces everything it held.
    second.update(3, reinterpret_cast<const uint8_t*>("xyz"));
    rdr::MemInStream in(saved.data(), saved.length());
    second.restoreState(in);
    EXPECT_TRUE(in.atEnd());
    // The first object hashed bytes 0 to 99 and this one goes on with 100 to 999, which together
    // make the 1000-byte reference message.
    second.update(900, reinterpret_cast<const uint8_t*>(message.data() + 100));
    uint8_t out[64];
    second.finish(out, sizeof(out));
    EXPECT_EQ(toHex(out, f.bits / 8), digestOf(f.bits, message, 1000));
  }
}

TEST(ShaDeathTest, RefusedSizes) {
  EXPECT_DEATH(crypto::Sha(160, false), "digestBits == 160 && allowSha1ForLegacyCode");
  // The flag opens up 160 bits alone; it does not make another unsupported size acceptable.
  EXPECT_DEATH(crypto::Sha(128, true), "digestBits == 160 && allowSha1ForLegacyCode");
}

TEST(ShaDeathTest, FinishIntoShortBuffer) {
  crypto::Sha sha(256, false);
  uint8_t out[32];
  // A 256-bit digest needs 32 bytes, so 31 is the largest size that must be refused.
  EXPECT_DEATH(sha.finish(out, 31), "bufSize >= digestBits/8");
}

} // namespace
