// The rule for headers that cross the channel: which names and values a header list
// may hold, and how it is looked up. Used for the screens' request headers and for the
// headers of the answers the application sends back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "handler/app_handler.h"

namespace relaykit {

inline constexpr std::size_t kMaxChannelHeaders = 32;
inline constexpr std::size_t kMaxChannelHeaderBytes = 8192;
inline constexpr std::size_t kMaxChannelHeaderName = 64;
inline constexpr std::size_t kMaxChannelHeaderValue = 4096;

enum class HeaderOutcome { Added, BadName, BadValue, Denied, TooMany, TooLarge };

// Offers one (name, value) pair to the list. The name is trimmed and lower-cased, the
// value trimmed of spaces and tabs; an entry of the same name has its value replaced in
// place. Nothing is added unless the outcome is Added.
HeaderOutcome filter_channel_headers(HeaderList& list, std::string_view name, std::string_view value);

// The value under `name` (its ASCII letters lower-cased first), or nothing.
std::optional<std::string> header_value(const HeaderList& list, std::string_view name);

}  // namespace relaykit
