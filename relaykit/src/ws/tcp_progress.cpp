#include "ws/tcp_progress.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>

// Linux 6.15's bound on the retransmission timeout; older headers do not name it.
#ifndef TCP_RTO_MAX_MS
#define TCP_RTO_MAX_MS 44
#endif

namespace relaykit {

namespace {

// The bounds Linux accepts for TCP_RTO_MAX_MS.
constexpr int kGapMin = 1000;
constexpr int kGapMax = 120000;

int clamp_to_int(long long value, long long low = 1) {
  return static_cast<int>(std::clamp<long long>(value, low, std::numeric_limits<int>::max()));
}

}  // namespace

std::optional<TcpProgress> tcp_progress(int fd) {
  // The queue first: an acknowledgement arriving in between then counts twice, which makes
  // the bytes written seem more, never fewer.
  int queued = 0;
  int unread = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || ::ioctl(fd, SIOCINQ, &unread) != 0) return std::nullopt;
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  // Kernels before 4.9 fill less; without the counters this reads nothing.
  if (size < offsetof(tcp_info, tcpi_delivery_rate) + sizeof info.tcpi_delivery_rate) return std::nullopt;
  TcpProgress progress;
  progress.bytes_acked = info.tcpi_bytes_acked;
  progress.since_ack = std::chrono::milliseconds(info.tcpi_last_ack_recv);
  progress.bytes_queued = static_cast<std::uint64_t>(std::max(queued, 0));
  progress.bytes_received = info.tcpi_bytes_received;
  progress.since_receive = std::chrono::milliseconds(info.tcpi_last_data_recv);
  progress.unread_bytes = static_cast<std::uint64_t>(std::max(unread, 0));
  progress.delivery_rate = info.tcpi_delivery_rate;
  progress.min_rtt = std::chrono::microseconds(info.tcpi_min_rtt == ~0u ? 0 : info.tcpi_min_rtt);
  return progress;
}

void limit_tcp_queue(int fd, const TcpQueueLimits& limits) {
  int timeout = clamp_to_int(limits.unacknowledged.count());
  int lowat = clamp_to_int(static_cast<long long>(limits.unsent_bytes));
  int gap = std::clamp(clamp_to_int(limits.retransmission_gap.count()), kGapMin, kGapMax);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_RTO_MAX_MS, &gap, sizeof gap);
}

}  // namespace relaykit
