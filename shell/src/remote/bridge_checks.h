// The checks a screen's request or stream passes before anything reaches the local
// service, and the three headers that tell the service who is calling.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace shell {

inline constexpr std::size_t kMinApiPath = 5;
inline constexpr std::size_t kMaxApiPath = 8192;
inline constexpr std::size_t kMaxScreenId = 128;
inline constexpr std::size_t kMaxScreenNameChars = 200;

// True for a path under "/api/" of 5 to 8192 bytes without blanks, control bytes,
// "#" or "\", whose part before the first "?" has no segment that percent-decodes
// (repeatedly) to "." or "..", and no encoded "/" or "\".
bool check_api_path(std::string_view path);

// True for 1 to 128 bytes of ASCII letters, digits, "_", ".", ":" and "-".
bool check_screen_id(std::string_view id);

// The method with a to z upper-cased, when it is one that is forwarded.
std::optional<std::string> forwarded_method(std::string_view method);

// The screen name as X-Lumareth-Screen-Name carries it: control characters
// dropped, the first 200 characters, every byte but A-Z a-z 0-9 - _ . ~ as %XX.
std::string encode_screen_name(std::string_view name);

using BridgeHeaders = std::array<std::pair<std::string_view, std::string>, 3>;

// X-Lumareth-Remote, X-Lumareth-Screen and X-Lumareth-Screen-Name, in this order.
BridgeHeaders bridge_headers(std::string_view remote_token, std::string_view screen_id, std::string_view screen_name);

// Text with a code point that is not valid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace shell
