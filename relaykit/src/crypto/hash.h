// SHA-256, HMAC-SHA256 and HKDF-SHA256 through OpenSSL's EVP interfaces.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>

#include "crypto/secret.h"

namespace relaykit {

using Digest = std::array<std::uint8_t, 32>;

// SHA-256 of the parts' concatenation in order, without lengths or separators.
Digest sha256_parts(std::initializer_list<ByteView> parts);

Digest hmac_sha256(ByteView key, ByteView message);

// The longest output HKDF-SHA256 may give: 255 blocks of the hash.
constexpr std::size_t kHkdfSha256Max = 255 * 32;

// HKDF-SHA256 (RFC 5869): extract with `salt` as the HMAC key, expand with `info` to
// `length` bytes. Any of the inputs may be empty (an empty salt is the hash's length of
// zero bytes); a length over kHkdfSha256Max is refused.
std::expected<SecretBytes, std::string> hkdf_sha256(ByteView salt, ByteView input_key_material, ByteView info,
                                                    std::size_t length);

}  // namespace relaykit
