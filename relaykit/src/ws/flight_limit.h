// How much of the link's bytes the kernel may hold at once (in flight and unsent), so
// that it stays near what the path needs: twice the rate TCP measures times the shortest
// round trip it has seen, and never less than a floor, which lets a path that has no
// measure yet, or a short one, go at its rate. Without it a loss-based congestion control
// fills the network's queue in front of a slow uplink (a thousand packets are seconds
// there), and every other screen's frame waits behind what is queued. Twice the path's
// bytes keep the line busy while TCP measures it; the rate measured grows with the rate
// found, so the bound grows by doubling, as TCP's own slow start does.
//
// Pure arithmetic on what the kernel reports; any thread.
#pragma once

#include <chrono>
#include <cstddef>

#include "ws/tcp_progress.h"

namespace relaykit {

class FlightLimit {
 public:
  explicit FlightLimit(std::size_t floor_bytes) : floor_(floor_bytes) {}

  // What the kernel may hold for the path now.
  std::size_t bound(const TcpProgress& tcp) const;
  // What may be written now: none while the kernel holds its bound.
  std::size_t room(const TcpProgress& tcp) const;
  // When there is no room, how long until there likely is: the time the path takes for
  // what exceeds the bound, at least 1 ms and at most 100 ms.
  std::chrono::milliseconds wait(const TcpProgress& tcp) const;

 private:
  std::size_t floor_;
};

}  // namespace relaykit
