// What people compare: the 12-digit key fingerprint, and the pairing's commitment and
// 6-digit short code.
#pragma once

#include <string>
#include <string_view>

#include "crypto/hash.h"
#include "crypto/secret.h"

namespace relaykit {

// 12 decimal digits over the key's base64url text.
std::string key_fingerprint(ByteView public_key);
// The fingerprint's digits in groups of four separated by one space ("0123 4567 8901").
std::string fingerprint_digits(ByteView public_key);
// The grouping rule itself: ASCII digits only, groups of four, the last may be shorter.
std::string group_digits(std::string_view text);

Digest pairing_commitment(ByteView host_public_key, ByteView screen_public_key, ByteView host_nonce);
std::string short_code(ByteView screen_public_key, ByteView host_public_key, ByteView screen_nonce,
                       ByteView host_nonce);

}  // namespace relaykit
