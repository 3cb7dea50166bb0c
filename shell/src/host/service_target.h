// The validated loopback address of the local service, with the per-run remote
// token: what the shell's screen bridge forwards screens' requests and streams to.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <string>
#include <string_view>

namespace shell {

// Made once by the start-up thread after the service's ready line, then shared
// read-only (by reference count) with the remote-screens host; no lock needed.
struct ServiceTarget {
  std::string remote_token;             // at least 32 bytes
  boost::asio::ip::tcp::endpoint addr;  // IPv4 127.0.0.0/8 or ::1
};

inline constexpr std::size_t kMinRemoteTokenBytes = 32;

// Checks, in this order: the token's length, the "http://" scheme, the address
// with its port (up to the first "/" or "?"), the loopback. The error is the
// shell's text for the first check that fails.
std::expected<ServiceTarget, std::string> make_service_target(std::string_view service_url, std::string remote_token);

// The address as a socket address: "127.0.0.1:8080" or "[::1]:8080".
std::string socket_address_text(const boost::asio::ip::tcp::endpoint& addr);

}  // namespace shell
