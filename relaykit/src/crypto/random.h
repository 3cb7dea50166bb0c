// The secure random source for keys and nonces (OpenSSL's DRBG).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/secret.h"

namespace relaykit {

// Fills the buffer; a failing source ends the program, as no safe fallback exists.
void secure_random(std::span<std::uint8_t> buffer);
Bytes secure_random_bytes(std::size_t count);

}  // namespace relaykit
