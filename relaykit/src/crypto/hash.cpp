/*
 * Provides the hash, MAC and key derivation that the handshake and fingerprints build on. Plain
 * hashing goes through the common SHA-256 class, the other two through OpenSSL objects fetched
 * afresh on each call. An OpenSSL failure aborts the process; the one error handed back to a
 * caller is an HKDF length over the limit.
 */
#include "crypto/hash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "common/sha256.h"
#include "crypto/openssl_handles.h"

namespace relaykit {

namespace {
using ossl::fail;
}  // namespace

Digest sha256_parts(std::initializer_list<ByteView> parts) {
  common::Sha256 hash;
  // Part boundaries leave no trace: "ab", "c" and "a", "bc" give the same digest, so callers need
  // fixed sizes or separators.
  for (auto part : parts) hash.update(part);
  return hash.finish();
}

Digest hmac_sha256(ByteView key, ByteView message) {
  ossl::Mac mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  // A failed fetch leaves the context null too, so the single check on `ctx` below covers both
  // steps.
  ossl::MacCtx ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
  char digest_name[] = "SHA256";
  // Length 0 tells OpenSSL to measure the name itself; the array must outlive the calls that use
  // `params`.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                         OSSL_PARAM_construct_end()};
  Digest out{};
  std::size_t length = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), message.data(), message.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) != 1 || length != out.size()) {
    fail("HMAC-SHA256");
  }
  return out;
}

std::expected<SecretBytes, std::string> hkdf_sha256(ByteView salt, ByteView input_key_material, ByteView info,
                                                    std::size_t length) {
  if (length > kHkdfSha256Max) {
    return std::unexpected("an HKDF-SHA256 output of " + std::to_string(length) + " bytes is longer than " +
                           std::to_string(kHkdfSha256Max));
  }
  // Zero bytes are answered here, without asking OpenSSL for an empty derivation.
  if (length == 0) return SecretBytes();
  ossl::Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  ossl::KdfCtx ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!ctx) fail("HKDF");
  char digest_name[] = "SHA256";
  // OSSL_PARAM takes non-const pointers, which the KDF only reads; it refuses a null one
  // even with a length of 0, and takes an empty salt for the hash's length of zeros.
  static std::uint8_t none = 0;
  // Empty views may carry a null pointer, so they are pointed at a static byte that is never read,
  // their length being 0.
  auto pointer = [](ByteView bytes) { return bytes.empty() ? &none : const_cast<std::uint8_t*>(bytes.data()); };
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, pointer(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, pointer(input_key_material), input_key_material.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, pointer(info), info.size()), OSSL_PARAM_construct_end()};
  SecretBytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) fail("HKDF");
  return out;
}

}  // namespace relaykit
