// Where one request of the relay transport goes: read from its URL.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace relaykit {

struct Endpoint {
  bool tls = false;
  std::string host;         // a name or an address, IPv6 without brackets
  std::string port;         // the URL's, else the scheme's default
  std::string host_header;  // host[:port] as the URL wrote it
  std::string target;       // path and query; "/" when the path is empty
};

// `plain` and `secure` name the accepted schemes ("ws"/"wss" or "http"/"https"); the
// error text tells what is wrong with the URL.
std::expected<Endpoint, std::string> parse_endpoint(std::string_view url, std::string_view plain,
                                                    std::string_view secure);

}  // namespace relaykit
