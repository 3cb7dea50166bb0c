/*
 * Picks the relay's base URL from an environment variable, with a built-in address for a value
 * that is absent or refused. relay_base_url only reads the variable, anew at each call, and
 * relay_base_url_from applies the rule, so the rule can be run without touching the environment.
 * The loopback check is consulted only for plain http.
 */
#include "host/relay_base_url.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <cstdlib>

#include "common/unicode.h"

#ifndef LUMARETH_DEFAULT_RELAY
#define LUMARETH_DEFAULT_RELAY "https://relay.lumareth.app/v1/remote"
#endif

namespace shell {

namespace {

// Plain http is only for a relay on this computer (development and tests).
bool loopback_http(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return false;
  if (parsed->host_type() == boost::urls::host_type::name) return parsed->host() == "localhost";
  boost::system::error_code error;
  auto address = boost::asio::ip::make_address(parsed->host_address(), error);
  return !error && address.is_loopback();
}

}  // namespace

std::string default_relay_base_url() { return LUMARETH_DEFAULT_RELAY; }

std::string relay_base_url_from(std::optional<std::string_view> value) {
  if (!value || !common::unicode::is_valid_utf8(*value)) return default_relay_base_url();
  auto trimmed = common::unicode::trim(*value);
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  if (trimmed.starts_with("https://")) return std::string(trimmed);
  if (trimmed.starts_with("http://") && loopback_http(trimmed)) return std::string(trimmed);
  return default_relay_base_url();
}

std::string relay_base_url() {
  const char* value = std::getenv("LUMARETH_RELAY");
  return relay_base_url_from(value ? std::optional<std::string_view>(value) : std::nullopt);
}

}  // namespace shell
