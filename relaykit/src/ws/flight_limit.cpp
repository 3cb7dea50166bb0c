/*
 * Turns TCP's own measurements into a bound on queued bytes, the room left under it, and a wait
 * for when there is none.
 */
#include "ws/flight_limit.h"

#include <algorithm>

namespace relaykit {

namespace {

constexpr std::chrono::milliseconds kShortestWait{1};
constexpr std::chrono::milliseconds kLongestWait{100};

}  // namespace

std::size_t FlightLimit::bound(const TcpProgress& tcp) const {
  // At 1,000,000 bytes/s and a 50 ms round trip the path holds 50,000 bytes, so the bound is
  // 100,000.
  auto path_bytes = static_cast<double>(tcp.delivery_rate) * std::chrono::duration<double>(tcp.min_rtt).count();
  return std::max(floor_, static_cast<std::size_t>(2 * path_bytes));
}

std::size_t FlightLimit::room(const TcpProgress& tcp) const {
  auto most = bound(tcp);
  // Compared first, since the unsigned subtraction would wrap.
  return tcp.bytes_queued >= most ? 0 : most - static_cast<std::size_t>(tcp.bytes_queued);
}

std::chrono::milliseconds FlightLimit::wait(const TcpProgress& tcp) const {
  // Without a rate the division below has no meaning, so this waits 10 ms.
  if (tcp.delivery_rate == 0) return kLongestWait / 10;
  // The extra byte is the first one of room: a queue exactly at its bound must still drain by one.
  auto excess = static_cast<double>(tcp.bytes_queued) - static_cast<double>(bound(tcp)) + 1;
  auto seconds = std::max(excess, 1.0) / static_cast<double>(tcp.delivery_rate);
  auto wait = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  return std::clamp(wait, kShortestWait, kLongestWait);
}

}  // namespace relaykit
