// How the host reads the members of a relay message: the connection id, texts and the
// names screens give themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace relaykit {

// "cid" as an unsigned 32-bit number: a fraction is dropped, a negative value gives 0, a
// value above the largest gives the largest; missing or not a number gives 0.
std::uint32_t read_cid(const common::json::Value& message);

// A member as text: a string gives its content, null "null", any other value its compact
// JSON text; a missing member gives the empty text.
std::string member_text(const common::json::Value& message, std::string_view key);

// The same, but null counts as missing.
std::optional<std::string> member_text_or_none(const common::json::Value& message, std::string_view key);

// A name or platform a screen sent: trimmed of white space at both ends, then cut to its
// first `max_characters` characters (code points, not bytes).
std::string trim_and_cut(std::string_view text, std::size_t max_characters);

// Removes the C0 and C1 control characters (and DEL), which have no place in a name a
// person reads.
std::string strip_control_characters(std::string_view text);

}  // namespace relaykit
