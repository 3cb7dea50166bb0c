/*
 * Seals and opens messages under one key, using two OpenSSL contexts that the constructor loads
 * with cipher and key once. Each later call passes just a nonce, which restarts its context for a
 * new message without repeating the key set-up. Sealing aborts the process on failure, while
 * opening returns false, so a message that does not authenticate is an ordinary result for the
 * caller.
 */
#include "crypto/aead.h"

#include <openssl/evp.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace relaykit {

namespace {

[[noreturn]] void gcm_failed(const char* what) {
  std::fprintf(stderr, "relaykit: AES-256-GCM %s failed in OpenSSL\n", what);
  std::abort();
}

const EVP_CIPHER* aes_256_gcm() {
  // Fetched on first use, then shared by all objects for the life of the process.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (!cipher) gcm_failed("loading");
  return cipher;
}

// GCM's own bound on one message is 2^36 - 32 bytes; EVP's int lengths bind tighter.
constexpr std::size_t kLargestMessage = INT_MAX;

}  // namespace

Aes256Gcm::Aes256Gcm(ByteView key) : key_(key), encrypt_(EVP_CIPHER_CTX_new()), decrypt_(EVP_CIPHER_CTX_new()) {
  // OpenSSL takes the key as a bare pointer and reads 32 bytes from it, so the length has to be
  // checked first.
  if (key.size() != 32) gcm_failed("key size");
  if (!encrypt_ || !decrypt_ ||
      EVP_EncryptInit_ex2(encrypt_.get(), aes_256_gcm(), key_.data(), nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(decrypt_.get(), aes_256_gcm(), key_.data(), nullptr, nullptr) != 1) {
    gcm_failed("set-up");
  }
}

void Aes256Gcm::seal(const GcmNonce& nonce, ByteView associated, ByteView plain, std::span<std::uint8_t> out,
                     std::span<std::uint8_t, kGcmTagSize> tag) {
  int length = 0;
  if (plain.size() != out.size() || plain.size() > kLargestMessage || associated.size() > kLargestMessage) {
    gcm_failed("message size");
  }
  // The order is fixed by GCM: nonce, associated data (null output), plaintext, final, and the tag
  // can be read just after that.
  if (EVP_EncryptInit_ex2(encrypt_.get(), nullptr, nullptr, nonce.data(), nullptr) != 1 ||
      EVP_EncryptUpdate(encrypt_.get(), nullptr, &length, associated.data(), static_cast<int>(associated.size())) !=
          1 ||
      EVP_EncryptUpdate(encrypt_.get(), out.data(), &length, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(encrypt_.get(), out.data() + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(encrypt_.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, tag.data()) != 1) {
    gcm_failed("sealing");
  }
}

bool Aes256Gcm::open(const GcmNonce& nonce, ByteView associated, std::span<std::uint8_t> data, ByteView tag) {
  int length = 0;
  if (tag.size() != kGcmTagSize || data.size() > kLargestMessage || associated.size() > kLargestMessage) return false;
  std::array<std::uint8_t, kGcmTagSize> expected_tag;
  std::copy(tag.begin(), tag.end(), expected_tag.begin());
  // The plaintext overwrites `data` before the final call compares the tag, so after false the
  // buffer must not be used.
  return EVP_DecryptInit_ex2(decrypt_.get(), nullptr, nullptr, nonce.data(), nullptr) == 1 &&
         EVP_DecryptUpdate(decrypt_.get(), nullptr, &length, associated.data(), static_cast<int>(associated.size())) ==
             1 &&
         EVP_DecryptUpdate(decrypt_.get(), data.data(), &length, data.data(), static_cast<int>(data.size())) == 1 &&
         EVP_CIPHER_CTX_ctrl(decrypt_.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, expected_tag.data()) == 1 &&
         EVP_DecryptFinal_ex(decrypt_.get(), data.data() + length, &length) == 1;
}

}  // namespace relaykit
