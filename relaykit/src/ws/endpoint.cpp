/*
 * Splits a URL into what a connection needs: the name and port to connect to, whether to use TLS,
 * and the Host header and target for the request.
 */
#include "ws/endpoint.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace relaykit {

namespace {

// Folds ASCII capitals in `text` only, so `lower` must already be in lower case to match.
bool equals_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::expected<Endpoint, std::string> parse_endpoint(std::string_view url, std::string_view plain,
                                                    std::string_view secure) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected("invalid URL: " + parsed.error().message());
  const boost::urls::url_view& view = *parsed;
  Endpoint endpoint;
  auto scheme = view.scheme();
  if (equals_lower(scheme, secure)) {
    endpoint.tls = true;
  } else if (!equals_lower(scheme, plain)) {
    return std::unexpected("unsupported URL scheme: " + std::string(scheme));
  }
  if (!view.has_authority() || view.encoded_host().empty()) return std::unexpected("URL has no host");
  // host_address() gives an IPv6 literal without the brackets that host() would keep.
  if (view.host_type() == boost::urls::host_type::ipv6) {
    endpoint.host = view.host_address();
  } else {
    endpoint.host = view.host();
  }
  endpoint.port =
      view.has_port() && !view.port().empty() ? std::string(view.port()) : std::string(endpoint.tls ? "443" : "80");
  endpoint.host_header = std::string(view.encoded_host_and_port());
  endpoint.target = std::string(view.encoded_path());
  if (endpoint.target.empty()) endpoint.target = "/";
  if (view.has_query()) endpoint.target += "?" + std::string(view.encoded_query());
  return endpoint;
}

}  // namespace relaykit
