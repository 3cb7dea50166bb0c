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
  std::uint64_t bytes_acked = 0;                // every byte the peer has acknowledged so far
  std::chrono::milliseconds since_ack{0};       // since the last acknowledgement arrived
  bool outstanding = false;                     // bytes wait for an acknowledgement, or to be sent
  std::uint64_t bytes_received = 0;             // every byte that has arrived from the peer
  std::chrono::milliseconds since_received{0};  // since the last of them arrived
};

// Nothing when the socket cannot tell (not TCP, or closed).
std::optional<TcpProgress> tcp_progress(int fd);

// Data left unacknowledged for `unacknowledged` ends the connection (TCP_USER_TIMEOUT),
// and the kernel takes no more to send while `unsent_bytes` of it wait unsent
// (TCP_NOTSENT_LOWAT). A socket that refuses either is left as it is.
void limit_tcp_queue(int fd, std::chrono::milliseconds unacknowledged, std::size_t unsent_bytes);

}  // namespace relaykit
