// Canonical base64 (RFC 4648 section 4, padded) and base64url (section 5, unpadded).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_sink.h"

namespace common {

using Bytes = std::vector<std::uint8_t>;

std::string encode_base64(std::span<const std::uint8_t> bytes);
// The same text handed to `sink` in runs as it is made, for bodies too large to copy.
void encode_base64_to(std::span<const std::uint8_t> bytes, TextSink& sink);
// Standard alphabet, "=" padding required, no white space, unused bits of the
// last character zero; anything else is refused.
std::optional<Bytes> decode_base64(std::string_view text);

std::string encode_base64url(std::span<const std::uint8_t> bytes);

enum class TrailingBits { Strict, Ignore };

// Decodes symbols of the standard alphabet, with no padding and nothing else among
// them, into `out`, which may lie in the symbols' own buffer as long as it does not
// start after them (the bytes are written behind the symbols read). Unused bits of the
// last symbol are ignored. The count of bytes written; for a symbol outside the alphabet
// or a count of symbols that leaves one over (4k + 1), the error is a position in the
// symbols: those before it are of the alphabet, and from it on nothing was written over
// them (`out` is otherwise unspecified). Decodes 32 symbols a step where the processor
// has AVX2.
std::expected<std::size_t, std::size_t> decode_base64_symbols(std::string_view symbols, std::uint8_t* out);
// URL-safe alphabet without padding. With TrailingBits::Ignore non-zero
// unused bits of the last character are dropped instead of refused.
std::optional<Bytes> decode_base64url(std::string_view text, TrailingBits trailing = TrailingBits::Strict);

}  // namespace common
