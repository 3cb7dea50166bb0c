// The service target's grammar: an IPv4 address or a bracketed IPv6 address, then
// ":" and a decimal port; host names (also "localhost") are not addresses.
#include "host/service_target.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <optional>

namespace shell {

namespace {

constexpr std::string_view kScheme = "http://";
constexpr std::string_view kSyntaxError = "invalid socket address syntax";

// The length limit comes first: five digits give at most 99999, which cannot overflow value, and
// the range check then refuses 65536 and above. The end check refuses "80x". Leading zeros pass
// within five characters, so "00080" is 80, and port 0 is accepted.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<boost::asio::ip::address> parse_ip(std::string_view text, bool bracketed) {
  boost::system::error_code ec;
  std::string ip(text);
  if (bracketed) {
    auto v6 = boost::asio::ip::make_address_v6(ip, ec);
    // The text is searched for "%" as well, because a written scope that parses to zero would pass
    // the scope_id test.
    if (ec || v6.scope_id() != 0 || ip.find('%') != std::string::npos) return std::nullopt;
    return boost::asio::ip::address(v6);
  }
  auto v4 = boost::asio::ip::make_address_v4(ip, ec);
  if (ec) return std::nullopt;
  return boost::asio::ip::address(v4);
}

std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_socket_address(std::string_view text) {
  bool bracketed = text.starts_with('[');
  // An IPv6 address has colons of its own, so its end is found by "]:". For "[::1]:8080" the match
  // is at 4, the address is the 3 characters from 1, and the port starts at 6. Without brackets
  // the last colon splits the text, and parse_ip then takes IPv4 only.
  std::size_t colon = bracketed ? text.find("]:") : text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(std::string(kSyntaxError));
  std::string_view ip_text = bracketed ? text.substr(1, colon - 1) : text.substr(0, colon);
  std::string_view port_text = text.substr(colon + (bracketed ? 2 : 1));
  auto ip = parse_ip(ip_text, bracketed);
  auto port = parse_port(port_text);
  if (!ip || !port) return std::unexpected(std::string(kSyntaxError));
  return boost::asio::ip::tcp::endpoint(*ip, *port);
}

bool is_loopback(const boost::asio::ip::address& ip) {
  if (ip.is_v4()) return (ip.to_v4().to_uint() >> 24) == 127;
  return ip.to_v6() == boost::asio::ip::address_v6::loopback();
}

}  // namespace

std::expected<ServiceTarget, std::string> make_service_target(std::string_view service_url, std::string remote_token) {
  if (remote_token.size() < kMinRemoteTokenBytes) return std::unexpected("the remote credential is too short");
  if (!service_url.starts_with(kScheme)) return std::unexpected("the service is not on http://");
  std::string_view rest = service_url.substr(kScheme.size());
  // With neither "/" nor "?" present, find_first_of gives npos and substr takes the whole rest.
  // The path and query are dropped: the target keeps just the endpoint.
  std::string_view address_text = rest.substr(0, rest.find_first_of("/?"));
  auto addr = parse_socket_address(address_text);
  if (!addr) return std::unexpected("bad service address " + std::string(address_text) + ": " + addr.error());
  if (!is_loopback(addr->address())) return std::unexpected("the service must be on the loopback");
  return ServiceTarget{std::move(remote_token), *addr};
}

std::string socket_address_text(const boost::asio::ip::tcp::endpoint& addr) {
  std::string port = std::to_string(addr.port());
  if (addr.address().is_v6()) return "[" + addr.address().to_string() + "]:" + port;
  return addr.address().to_string() + ":" + port;
}

}  // namespace shell
