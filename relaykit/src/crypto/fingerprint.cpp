/*
 * Derives short decimal codes and a commitment from public keys and nonces. Each hash starts with
 * its own label, so a digest made for one purpose does not serve another. The codes read leading
 * digest bytes as a big-endian number, reduce it modulo a power of ten and pad it with zeros to a
 * fixed width.
 */
#include "crypto/fingerprint.h"

#include <cstdint>
#include <cstdio>

#include "crypto/encoding.h"

namespace relaykit {

namespace {

constexpr std::string_view kFingerprintLabel = "zr-fp-v1";
constexpr std::string_view kCommitLabel = "zr-commit-v1";
constexpr std::string_view kShortCodeLabel = "zr-sas-v1";

// `count` may be at most 8; beyond that the earliest bytes would be shifted out.
std::uint64_t big_endian(const Digest& d, std::size_t count) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < count; ++i) v = (v << 8) | d[i];
  return v;
}

std::string padded(std::uint64_t value, int width) {
  char text[24];
  std::snprintf(text, sizeof text, "%0*llu", width, static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

std::string key_fingerprint(ByteView public_key) {
  auto text = encode_base64url(public_key);
  auto digest = sha256_parts({bytes_of(kFingerprintLabel), bytes_of(text)});
  return padded(big_endian(digest, 8) % 1'000'000'000'000ULL, 12);
}

std::string group_digits(std::string_view text) {
  std::string out;
  int in_group = 0;
  for (char c : text) {
    if (c < '0' || c > '9') continue;
    // The space is added just before a fifth digit, so no group leaves a trailing space.
    if (in_group == 4) {
      out += ' ';
      in_group = 0;
    }
    out += c;
    ++in_group;
  }
  return out;
}

std::string fingerprint_digits(ByteView public_key) { return group_digits(key_fingerprint(public_key)); }

Digest pairing_commitment(ByteView host_public_key, ByteView screen_public_key, ByteView host_nonce) {
  return sha256_parts({bytes_of(kCommitLabel), host_public_key, screen_public_key, host_nonce});
}

std::string short_code(ByteView screen_public_key, ByteView host_public_key, ByteView screen_nonce,
                       ByteView host_nonce) {
  auto digest = sha256_parts({bytes_of(kShortCodeLabel), screen_public_key, host_public_key, screen_nonce, host_nonce});
  // For example, leading bytes 00 0f 42 47 are 1000007, which reduces to 7 and prints as "000007".
  return padded(big_endian(digest, 4) % 1'000'000, 6);
}

}  // namespace relaykit
