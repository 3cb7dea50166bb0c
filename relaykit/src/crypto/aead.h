// AES-256-GCM with a 12-byte nonce and a 16-byte tag, in place on the caller's buffer.
// One object per key; it keeps its OpenSSL contexts between messages. Not thread-safe:
// the owner serialises use (a channel's keys live under its keys lock).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "crypto/openssl_handles.h"
#include "crypto/secret.h"

namespace relaykit {

constexpr std::size_t kGcmNonceSize = 12;
constexpr std::size_t kGcmTagSize = 16;
using GcmNonce = std::array<std::uint8_t, kGcmNonceSize>;

class Aes256Gcm {
 public:
  explicit Aes256Gcm(ByteView key);

  // Encrypts `plain` into `out` (the same size; it may be `plain` itself) and writes the tag.
  void seal(const GcmNonce& nonce, ByteView associated, ByteView plain, std::span<std::uint8_t> out,
            std::span<std::uint8_t, kGcmTagSize> tag);
  // Decrypts `data` in place; false (with `data` unspecified) for a wrong tag or a
  // message longer than GCM allows.
  bool open(const GcmNonce& nonce, ByteView associated, std::span<std::uint8_t> data, ByteView tag);

  ByteView key() const { return key_.view(); }

 private:
  SecretBytes key_;
  ossl::CipherCtx encrypt_;
  ossl::CipherCtx decrypt_;
};

}  // namespace relaykit
