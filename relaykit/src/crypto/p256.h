// NIST P-256 keys, ECDH and ECDSA. Public keys cross every boundary as the 65-byte
// uncompressed point (0x04 ‖ X ‖ Y); no other form is accepted.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "crypto/openssl_handles.h"
#include "crypto/secret.h"

namespace relaykit {

constexpr std::size_t kPublicKeySize = 65;
constexpr std::size_t kPrivateKeySize = 32;
using PublicKeyBytes = std::array<std::uint8_t, kPublicKeySize>;

// A checked P-256 public key.
class PublicKey {
 public:
  const PublicKeyBytes& bytes() const { return bytes_; }
  EVP_PKEY* pkey() const { return pkey_.get(); }

 private:
  friend std::expected<PublicKey, std::string> import_public_key(ByteView bytes);
  PublicKey(ossl::Pkey pkey, const PublicKeyBytes& bytes) : pkey_(std::move(pkey)), bytes_(bytes) {}
  ossl::Pkey pkey_;
  PublicKeyBytes bytes_;
};

// Exactly 65 bytes, 0x04 first, a point of the curve; otherwise "bad public key".
std::expected<PublicKey, std::string> import_public_key(ByteView bytes);

// A P-256 key pair: the private scalar (wiped when the pair goes away) and its public point.
class KeyPair {
 public:
  // Private scalar drawn uniformly from 1 to the group order minus one.
  static KeyPair generate();
  // A 32-byte big-endian scalar, nonzero and below the group order; otherwise "bad private key".
  static std::expected<KeyPair, std::string> from_private(ByteView scalar);

  const PublicKeyBytes& public_key() const { return public_key_; }
  const SecretBytes& private_scalar() const { return private_scalar_; }
  EVP_PKEY* pkey() const { return pkey_.get(); }

 private:
  KeyPair() = default;
  ossl::Pkey pkey_;
  SecretBytes private_scalar_;
  PublicKeyBytes public_key_{};
};

// The 32-byte X coordinate of the shared point; "bad public key" for a peer key that
// import_public_key refuses.
std::expected<SecretBytes, std::string> ecdh_p256(const KeyPair& own, ByteView peer_public_key);
std::expected<SecretBytes, std::string> ecdh_p256(ByteView private_scalar, ByteView peer_public_key);

// ECDSA with SHA-256; the signature is raw r ‖ s (64 bytes) or DER.
bool verify_ecdsa_p256_sha256(const PublicKey& key, ByteView message, ByteView signature);

}  // namespace relaykit
