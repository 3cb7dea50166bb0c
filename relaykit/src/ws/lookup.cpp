/*
 * Turns an endpoint's host and port into addresses, building the result in place for a literal and
 * otherwise racing Asio's callback against a timer. Both sides of that race meet in a one-shot
 * channel, which holds a result or nothing when the coroutine resumes.
 */
#include "ws/lookup.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <memory>

#include "asyncrt/oneshot.h"
#include "asyncrt/timer.h"

namespace relaykit {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Resolved = std::expected<Addresses, std::string>;

// The endpoint's address when its host is an address literal with a decimal port.
std::optional<tcp::endpoint> literal_address(const Endpoint& endpoint) {
  boost::system::error_code error;
  auto address = asio::ip::make_address(endpoint.host, error);
  if (error) return std::nullopt;
  unsigned short port = 0;
  const auto* end = endpoint.port.data() + endpoint.port.size();
  auto [stop, problem] = std::from_chars(endpoint.port.data(), end, port);
  // Parsing must use up the whole port: "80a" yields 80 but stops before the end, and "70000" is
  // out of range, so either goes to the resolver.
  if (problem != std::errc() || stop != end) return std::nullopt;
  return tcp::endpoint(address, port);
}

}  // namespace

asyncrt::Task<Resolved> look_up(const Endpoint& endpoint, std::chrono::steady_clock::time_point deadline) {
  if (auto address = literal_address(endpoint)) co_return Addresses::create(*address, endpoint.host, endpoint.port);
  auto resolver = std::make_shared<tcp::resolver>(co_await asio::this_coro::executor);
  auto [sender, receiver] = asyncrt::oneshot_channel<Resolved>();
  // The handler owns the resolver, which therefore survives this coroutine when the deadline wins.
  resolver->async_resolve(
      endpoint.host, endpoint.port,
      [resolver, sender = std::move(sender)](const boost::system::error_code& error, Addresses results) mutable {
        (void)sender.send(error ? Resolved(std::unexpected(error.message())) : Resolved(results));
      });
  (void)co_await asyncrt::with_timeout(receiver.wait_ready(), deadline - std::chrono::steady_clock::now());
  // The channel decides, not the timer's outcome, so a result arriving just at the deadline still
  // counts.
  if (auto resolved = receiver.try_recv()) co_return std::move(*resolved);
  co_return std::unexpected("the name lookup timed out");
}

}  // namespace relaykit
