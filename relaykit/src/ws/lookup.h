// The addresses of a relay transport endpoint: an address literal as it stands, a name
// through Asio's resolver, bounded by a deadline.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <expected>
#include <string>

#include "asyncrt/runtime.h"
#include "ws/endpoint.h"

namespace relaykit {

using Addresses = boost::asio::ip::tcp::resolver::results_type;

// An address literal (the loopback service, "127.0.0.1", "::1") needs no lookup and never
// waits behind one. A name is looked up on the resolver's thread of the caller's context;
// a lookup still running at `deadline` is left to end there, its result dropped, and the
// error is "the name lookup timed out".
asyncrt::Task<std::expected<Addresses, std::string>> look_up(const Endpoint& endpoint,
                                                             std::chrono::steady_clock::time_point deadline);

}  // namespace relaykit
