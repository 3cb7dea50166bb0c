// What the kernel knows of a TCP connection's progress, and the limits it keeps on one.
// Apart from relay_socket.cpp, so that Linux's full tcp_info stays out of the files that
// see glibc's shorter one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace relaykit {

struct TcpProgress {
  std::uint64_t bytes_acked = 0;               // every byte the peer has acknowledged so far
  std::chrono::milliseconds since_ack{0};      // since the last acknowledgement arrived
  std::uint64_t bytes_queued = 0;              // written and not acknowledged yet, sent or not
  std::uint64_t bytes_received = 0;            // every byte that has arrived from the peer
  std::chrono::milliseconds since_receive{0};  // since the last of them arrived
  std::uint64_t unread_bytes = 0;              // arrived and not read by the program yet
  std::uint64_t delivery_rate = 0;             // bytes a second, as TCP last measured it
  std::chrono::microseconds min_rtt{0};        // the shortest round trip seen
};

// Nothing when the socket cannot tell (not TCP, or closed).
std::optional<TcpProgress> tcp_progress(int fd);

struct TcpQueueLimits {
  // Data left unacknowledged this long ends the connection (TCP_USER_TIMEOUT).
  std::chrono::milliseconds unacknowledged;
  // The kernel takes no more to send while this much waits unsent (TCP_NOTSENT_LOWAT).
  std::size_t unsent_bytes;
  // The longest wait between retransmissions, so that an outage's end is noticed soon
  // (TCP_RTO_MAX_MS, which kernels before 6.15 do not have: they back off to 120 s).
  std::chrono::milliseconds retransmission_gap;
};

// A socket that refuses a limit is left without it.
void limit_tcp_queue(int fd, const TcpQueueLimits& limits);

}  // namespace relaykit
