// Lower-case hexadecimal text of bytes, and its strict reader.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Two lower-case digits a byte, in order; empty for no bytes.
std::string hex_string(std::span<const std::uint8_t> bytes);
// Accepts an even number of hex digits of either case; anything else is refused.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

}  // namespace common
