#include "ws/tcp_progress.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>

namespace relaykit {

std::optional<TcpProgress> tcp_progress(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  // Kernels before 4.6 fill less; without the counters this reads nothing.
  if (size < offsetof(tcp_info, tcpi_notsent_bytes) + sizeof info.tcpi_notsent_bytes) return std::nullopt;
  return TcpProgress{info.tcpi_bytes_acked, std::chrono::milliseconds(info.tcpi_last_ack_recv),
                     info.tcpi_unacked > 0 || info.tcpi_notsent_bytes > 0, info.tcpi_bytes_received,
                     std::chrono::milliseconds(info.tcpi_last_data_recv)};
}

void limit_tcp_queue(int fd, std::chrono::milliseconds unacknowledged, std::size_t unsent_bytes) {
  auto clamp = [](auto value) {
    return static_cast<int>(std::clamp<long long>(value, 1, std::numeric_limits<int>::max()));
  };
  int timeout = clamp(unacknowledged.count());
  int lowat = clamp(static_cast<long long>(unsent_bytes));
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
}

}  // namespace relaykit
