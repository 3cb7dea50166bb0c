// Which relay server the host talks to this run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shell {

// The built-in relay base URL.
std::string default_relay_base_url();

// LUMARETH_RELAY trimmed of white space and trailing "/" when it is an https:// URL,
// or an http:// URL whose host is a loopback one (127.0.0.0/8, ::1, localhost);
// anything else gives the built-in base.
std::string relay_base_url();

// The same rule over a given value (absent: the variable is not set).
std::string relay_base_url_from(std::optional<std::string_view> value);

}  // namespace shell
