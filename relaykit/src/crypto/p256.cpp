/*
 * Imports and creates P-256 keys, agrees on secrets with them and checks signatures. Keys pass
 * through import_public_key or from_private, which validate the raw bytes before building the
 * OpenSSL key, so the later operations start from checked points and scalars. Malformed input
 * comes back as an error or false, while a failure in steps that valid input should pass aborts
 * the process.
 */
#include "crypto/p256.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstdio>
#include <cstdlib>

#include "crypto/random.h"

namespace relaykit {

namespace {

using ossl::fail;

const EC_GROUP* p256_group() {
  // Initialised once, even with several threads arriving together, and then only read.
  static const ossl::Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!group) fail("loading the P-256 group");
  return group.get();
}

char kGroupName[] = "prime256v1";

ossl::Pkey pkey_from_params(ossl::ParamBuilder& builder, int selection) {
  // The builder keeps pointers to pushed strings and numbers until this call, so the callers'
  // buffers must still be alive here.
  ossl::Params params(OSSL_PARAM_BLD_to_param(builder.get()));
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) != 1) {
    // Null leaves the choice to the caller: import_public_key reports a bad key, from_private
    // aborts.
    return nullptr;
  }
  return ossl::Pkey(raw);
}

}  // namespace

std::expected<PublicKey, std::string> import_public_key(ByteView bytes) {
  auto bad = [] { return std::unexpected(std::string("bad public key")); };
  // The size is tested first, so an empty view is never indexed. Only the uncompressed form is
  // taken: 0x04, then 32 bytes each of x and y.
  if (bytes.size() != kPublicKeySize || bytes[0] != 0x04) return bad();
  ossl::Point point(EC_POINT_new(p256_group()));
  // Decoding checks the encoding and the curve test the point, so ECDH never runs on a point of
  // some other curve.
  if (!point || EC_POINT_oct2point(p256_group(), point.get(), bytes.data(), bytes.size(), nullptr) != 1 ||
      EC_POINT_is_on_curve(p256_group(), point.get(), nullptr) != 1) {
    return bad();
  }
  ossl::ParamBuilder builder(OSSL_PARAM_BLD_new());
  if (!builder || OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, bytes.data(), bytes.size()) != 1) {
    fail("building a public key");
  }
  auto pkey = pkey_from_params(builder, EVP_PKEY_PUBLIC_KEY);
  if (!pkey) return bad();
  PublicKeyBytes copy;
  std::copy(bytes.begin(), bytes.end(), copy.begin());
  return PublicKey(std::move(pkey), copy);
}

KeyPair KeyPair::generate() {
  SecretBytes scalar(kPrivateKeySize);
  // A draw outside the valid range is thrown away, not reduced, which keeps the scalars evenly
  // spread. This happens about once in 2^32 draws, so the loop nearly always ends at its first
  // pass.
  for (;;) {
    secure_random(scalar.span());
    auto pair = from_private(scalar.view());
    if (pair) return std::move(*pair);
  }
}

std::expected<KeyPair, std::string> KeyPair::from_private(ByteView scalar) {
  auto bad = [] { return std::unexpected(std::string("bad private key")); };
  if (scalar.size() != kPrivateKeySize) return bad();
  ossl::SecretBignum number(BN_secure_new());
  if (!number || !BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), number.get())) fail("reading a scalar");
  // A private scalar must lie between 1 and the group order minus 1; zero would give the point at
  // infinity, which has no 65-byte form.
  if (BN_is_zero(number.get()) || BN_cmp(number.get(), EC_GROUP_get0_order(p256_group())) >= 0) return bad();

  ossl::Point point(EC_POINT_new(p256_group()));
  ossl::BnCtx bn_ctx(BN_CTX_secure_new());
  KeyPair pair;
  // The public key is the scalar times the group's generator. Computing it here, instead of
  // accepting one, means the two halves of a pair cannot disagree.
  if (!point || !bn_ctx || EC_POINT_mul(p256_group(), point.get(), number.get(), nullptr, nullptr, bn_ctx.get()) != 1 ||
      EC_POINT_point2oct(p256_group(), point.get(), POINT_CONVERSION_UNCOMPRESSED, pair.public_key_.data(),
                         pair.public_key_.size(), bn_ctx.get()) != kPublicKeySize) {
    fail("computing a public key");
  }
  ossl::ParamBuilder builder(OSSL_PARAM_BLD_new());
  if (!builder || OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, number.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, pair.public_key_.data(),
                                       pair.public_key_.size()) != 1) {
    fail("building a key pair");
  }
  pair.pkey_ = pkey_from_params(builder, EVP_PKEY_KEYPAIR);
  if (!pair.pkey_) fail("building a key pair");
  pair.private_scalar_ = SecretBytes(scalar);
  return pair;
}

std::expected<SecretBytes, std::string> ecdh_p256(const KeyPair& own, ByteView peer_public_key) {
  auto peer = import_public_key(peer_public_key);
  if (!peer) return std::unexpected(peer.error());
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.pkey(), nullptr));
  SecretBytes secret(32);
  // On input this is the buffer's capacity, on output the bytes written; the shared x coordinate
  // must fill all 32.
  std::size_t length = secret.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer->pkey()) != 1) {
    return std::unexpected(std::string("bad public key"));
  }
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != secret.size()) fail("ECDH");
  return secret;
}

std::expected<SecretBytes, std::string> ecdh_p256(ByteView private_scalar, ByteView peer_public_key) {
  auto own = KeyPair::from_private(private_scalar);
  if (!own) return std::unexpected(own.error());
  return ecdh_p256(*own, peer_public_key);
}

bool verify_ecdsa_p256_sha256(const PublicKey& key, ByteView message, ByteView signature) {
  Bytes der;
  // A 64-byte signature is taken as r and s of 32 bytes each and rewritten as DER, the form
  // OpenSSL verifies. Other lengths are passed on as they are.
  if (signature.size() == 64) {
    ossl::EcdsaSig sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
    // On success `sig` owns both numbers; on failure they still belong to this function and are
    // freed here, where null is allowed.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
      BN_free(r);
      BN_free(s);
      return false;
    }
    unsigned char* out = nullptr;
    int length = i2d_ECDSA_SIG(sig.get(), &out);
    if (length <= 0) return false;
    der.assign(out, out + length);
    OPENSSL_free(out);
    // The view now refers to `der`, which is declared outside this block so that it lives until
    // verification.
    signature = der;
  }
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  // OpenSSL answers 1 for a match, 0 for a mismatch and may be negative on error, so only an exact
  // 1 counts.
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.pkey()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace relaykit
