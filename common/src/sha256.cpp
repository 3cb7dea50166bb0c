/*
 * Computes SHA-256 through OpenSSL's EVP interface: construction starts the digest, updates feed
 * it in order, and finishing closes it. A failing OpenSSL call prints its step and aborts, so
 * callers have no error to check.
 */
#include "common/sha256.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "common/hex.h"

namespace common {
namespace {

[[noreturn]] void fail(const char* step) {
  std::fprintf(stderr, "SHA-256 %s failed in OpenSSL\n", step);
  std::abort();
}

}  // namespace

struct Sha256::Context {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  if (!context_->md || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1) fail("start");
}
// Destructor and moves are defaulted here because deleting a Context needs its complete type,
// defined above.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (EVP_DigestUpdate(context_->md, bytes.data(), bytes.size()) != 1) fail("update");
}

void Sha256::update(std::string_view bytes) {
  update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Sha256::Digest Sha256::finish() {
  Digest digest{};
  unsigned int length = 0;
  // This finalises the context, so no update or second finish may follow on the same object.
  if (EVP_DigestFinal_ex(context_->md, digest.data(), &length) != 1 || length != digest.size()) fail("finish");
  return digest;
}

std::string Sha256::finish_hex() {
  auto digest = finish();
  return hex_string(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

}  // namespace common
