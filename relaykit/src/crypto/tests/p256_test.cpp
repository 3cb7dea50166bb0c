/*
 * Tests P-256 key import, key pairs, ECDH and ECDSA verification. Most cases start from a freshly
 * generated key and damage one property at a time, so a refusal can be tied to that property.
 * Fixed values are used where the answer is known in advance: the group order and the generator
 * point. Signatures are made with OpenSSL directly, since the code under test only verifies.
 */
#include "crypto/p256.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/hex.h"

namespace relaykit {
namespace {

Bytes hex(const char* text) { return *common::from_hex(text); }

// The group order, the first scalar that is too large; the constant after it is the largest one
// allowed.
const char* kOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
const char* kOrderMinusOne = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";

TEST(ImportPublicKey, AcceptsOnlyUncompressedPointsOfTheCurve) {
  auto key = KeyPair::generate();
  Bytes good(key.public_key().begin(), key.public_key().end());
  Bytes compressed(good.begin(), good.begin() + 33);
  // The prefix carries the true parity of Y, 0x03 if its last byte is odd and 0x02 if even. The
  // result is a correct compressed point, refused for its form alone.
  compressed[0] = static_cast<std::uint8_t>(0x02 | (good[64] & 1));
  Bytes off_curve = good;
  off_curve[64] ^= 1;
  Bytes wrong_prefix = good;
  // 0x06 marks the hybrid point form, which is also 65 bytes long, so a length check does not
  // catch it.
  wrong_prefix[0] = 0x06;
  Bytes longer = good;
  longer.push_back(0);

  EXPECT_TRUE(import_public_key(good).has_value());
  for (const Bytes& bad : {compressed, off_curve, wrong_prefix, longer, Bytes{}}) {
    auto result = import_public_key(bad);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "bad public key");
  }
}

TEST(KeyPair, RefusesScalarsOutsideOneToOrderMinusOne) {
  EXPECT_FALSE(KeyPair::from_private(Bytes(32, 0)).has_value());
  EXPECT_FALSE(KeyPair::from_private(hex(kOrder)).has_value());
  // The value is in range but a byte short: from_private does not pad, and callers with shorter
  // scalars must do so first.
  EXPECT_FALSE(KeyPair::from_private(Bytes(31, 1)).has_value());
  EXPECT_EQ(KeyPair::from_private(Bytes(33, 1)).error(), "bad private key");
  EXPECT_TRUE(KeyPair::from_private(hex(kOrderMinusOne)).has_value());
}

TEST(KeyPair, ScalarOneGivesTheGenerator) {
  // The scalar is big-endian, so 1 goes in the last byte. One times the generator is the generator
  // itself, giving 0x04 and its two published coordinates.
  Bytes one(32, 0);
  one[31] = 1;
  auto pair = KeyPair::from_private(one);
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(common::hex_string(pair->public_key()),
            "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
            "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
}

TEST(Ecdh, BothSidesAgreeAndABadPeerKeyIsRefused) {
  auto a = KeyPair::generate();
  auto b = KeyPair::generate();
  auto ab = ecdh_p256(a, b.public_key());
  // Uses the overload that takes a bare scalar, while the line before uses the one for a key pair,
  // so both are checked against each other.
  auto ba = ecdh_p256(b.private_scalar().view(), a.public_key());
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(ab->size(), 32u);
  EXPECT_TRUE(std::equal(ab->data(), ab->data() + 32, ba->data()));
  Bytes off_curve(b.public_key().begin(), b.public_key().end());
  // Byte 40 lies in Y, which fills bytes 33 to 64, so the point leaves the curve.
  off_curve[40] ^= 0x10;
  EXPECT_EQ(ecdh_p256(a, off_curve).error(), "bad public key");
}

TEST(Ecdsa, VerifiesRawAndDerSignaturesOfTheMessageOnly) {
  auto pair = KeyPair::generate();
  std::string message = "decision";
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  ASSERT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pair.pkey()), 1);
  Bytes der(80);
  // Goes in as the buffer's capacity and comes back as the signature's real length. A DER
  // signature for P-256 takes at most 72 bytes, so 80 are enough, and the rest is cut off after
  // signing.
  std::size_t length = der.size();
  ASSERT_EQ(EVP_DigestSign(ctx.get(), der.data(), &length, bytes_of(message).data(), message.size()), 1);
  der.resize(length);
  // d2i_ECDSA_SIG advances the pointer it is given, so it gets a copy of its own.
  const unsigned char* p = der.data();
  ossl::EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  Bytes raw(64);
  // Pads r and s on the left to 32 bytes each. Without padding, a value with a leading zero byte
  // would come out shorter and no longer fill its half of the raw form.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + 32, 32);

  auto key = import_public_key(pair.public_key());
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(verify_ecdsa_p256_sha256(*key, bytes_of(message), der));
  EXPECT_TRUE(verify_ecdsa_p256_sha256(*key, bytes_of(message), raw));
  EXPECT_FALSE(verify_ecdsa_p256_sha256(*key, bytes_of("decisioN"), raw));
  // Byte 5 belongs to r, so the signature keeps its length but no longer fits the message.
  raw[5] ^= 1;
  EXPECT_FALSE(verify_ecdsa_p256_sha256(*key, bytes_of(message), raw));
}

}  // namespace
}  // namespace relaykit
