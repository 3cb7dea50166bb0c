// The cryptographic random source for keys, nonces and credentials: the
// operating system's generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace common {

// Fills the whole buffer. A failing generator ends the program: there is no
// safe fallback for a secret.
void secure_random(std::span<std::uint8_t> buffer);
std::vector<std::uint8_t> secure_random_bytes(std::size_t count);

}  // namespace common
