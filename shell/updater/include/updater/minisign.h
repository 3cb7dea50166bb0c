// minisign public keys and signatures, and their verification with OpenSSL
// (Ed25519; BLAKE2b-512 of the file for prehashed signatures).
//
// Key file:       "untrusted comment: ..." line, then base64("Ed" + key id[8] + key[32]).
// Signature file: "untrusted comment: ..." line,
//                 base64(algorithm[2] + key id[8] + signature[64]),
//                 "trusted comment: " + text,
//                 base64(global signature[64] over signature[64] + text).
// Algorithm "Ed" signs the file itself, "ED" its BLAKE2b-512 digest.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace updater {

enum class MinisignFailure { NotBase64, NotText, Malformed, UnsupportedAlgorithm, OtherKey, BadSignature, Unreadable };

struct MinisignError {
  MinisignFailure kind;
  std::string detail;
};

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Both take the base64 of the whole file, as the feed and the settings carry them.
std::expected<PublicKey, MinisignError> parse_public_key(std::string_view base64_file);
std::expected<Signature, MinisignError> parse_signature(std::string_view base64_file);

// Checks the key id, then the global signature over the trusted comment, then
// the file's bytes; answers the trusted comment only once all three hold.
std::expected<std::string, MinisignError> verify_file(const PublicKey& key, const Signature& signature,
                                                      const std::filesystem::path& file);

// The same checks for a prehashed signature over the file's BLAKE2b-512
// digest, taken while the file was written.
std::expected<std::string, MinisignError> verify_digest(const PublicKey& key, const Signature& signature,
                                                        const std::array<std::uint8_t, 64>& digest);

// The value of the "version:" token of a trusted comment, if it has one.
std::optional<std::string> signed_version(std::string_view trusted_comment);

}  // namespace updater
