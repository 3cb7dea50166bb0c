// The service's URL read as the web view reads it (the WHATWG URL rules for
// the scheme, host and port), so that the origin the shell grants is the
// origin of the pages the web view loads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

struct ServiceUrl {
  std::string scheme;                 // lower case
  std::string host;                   // serialised: a domain in ASCII, 127.0.0.1, [::1]
  std::optional<std::uint16_t> port;  // none for the scheme's default port or none given
  // The ASCII serialisation of the origin: scheme "://" host, then ":" and the
  // port unless it is the default; "null" for a scheme without a host.
  std::string origin;
};

// The URL's origin parts, or a sentence-like reason ("the port 99999 is out
// of range (0 to 65535)") when the web view would not load it.
std::expected<ServiceUrl, std::string> parse_service_url(std::string_view text);

}  // namespace shell
