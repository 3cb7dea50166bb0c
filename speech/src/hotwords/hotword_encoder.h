// Hotword strings for the English recogniser: the speaker's phrases written
// in the model's own tokens, read from its "tokens.txt" and built by pair
// merges, so that phrases the model cannot spell are dropped.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace speech {

struct HotwordEncoder {
  std::unordered_map<std::string, uint32_t> tokens;  // token text -> id
};

// Reads a "tokens.txt" (one "token id" a line). Fails with the system error
// text, or when the file is not UTF-8.
std::expected<HotwordEncoder, std::string> read_tokens(const std::string& path);

// The tokens of one word (no white space, no CJK), or nothing when the model
// cannot write it.
std::optional<std::vector<std::string>> encode_hotword(const HotwordEncoder& encoder, std::string_view word);

// Up to 200 distinct phrases of 1 to 24 tokens each, tokens joined by " ",
// phrases by "/"; empty when none survives.
std::string build_hotwords(const HotwordEncoder& encoder, std::span<const std::string> phrases);

}  // namespace speech
