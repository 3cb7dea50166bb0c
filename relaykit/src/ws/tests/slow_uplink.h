// A slow uplink on the loopback: a TCP proxy in front of a relay that takes what the host
// sends only as fast as a token bucket allows, through a small receive window (set on the
// listening socket before listen, so that the connection starts with it). What the relay
// sends goes to the host at once. One connection; it ends when either side closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace relaykit::testing {

class SlowUplink {
 public:
  static constexpr int kReceiveBuffer = 64 * 1024;

  SlowUplink(unsigned relay_port, std::size_t bytes_per_second)
      : relay_port_(relay_port), rate_(static_cast<double>(bytes_per_second)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    wake_ = ::eventfd(0, 0);
    int size = kReceiveBuffer;
    (void)::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    auto address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(listener_, 1) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~SlowUplink() {
    stopping_ = true;
    signal();
    thread_.join();
    ::close(wake_);
    ::close(listener_);
  }
  SlowUplink(const SlowUplink&) = delete;
  SlowUplink& operator=(const SlowUplink&) = delete;

  // From now on nothing more is read from the host: its window fills and stays shut.
  void stop_reading() {
    reading_ = false;
    signal();
  }

  // From now on the relay is hung behind a kernel that takes everything: what the host
  // sends is still read at the rate (and acknowledged), but goes nowhere, and nothing
  // comes back.
  void swallow() {
    swallowing_ = true;
    signal();
  }

  unsigned port = 0;  // 0 when the listener could not be made

 private:
  static sockaddr_in loopback(unsigned port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
  }

  void signal() {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  static bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      auto wrote = ::send(fd, data, size, MSG_NOSIGNAL);
      if (wrote <= 0) return false;
      data += wrote;
      size -= static_cast<std::size_t>(wrote);
    }
    return true;
  }

  void run() {
    pollfd accepting[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
    while (!stopping_) {
      if (::poll(accepting, 2, -1) < 0) return;
      if (accepting[0].revents & POLLIN) break;
      drain_wake();
    }
    if (stopping_) return;
    int host = ::accept(listener_, nullptr, nullptr);
    int relay = ::socket(AF_INET, SOCK_STREAM, 0);
    auto address = loopback(relay_port_);
    if (host >= 0 && ::connect(relay, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) carry(host, relay);
    if (host >= 0) ::close(host);
    ::close(relay);
  }

  void drain_wake() {
    std::uint64_t count;
    (void)!::read(wake_, &count, sizeof count);
  }

  // The token bucket: `rate_` bytes a second, at most kBurst at once.
  void carry(int host, int relay) {
    using Clock = std::chrono::steady_clock;
    constexpr double kBurst = 16 * 1024;
    constexpr double kStep = 4 * 1024;  // the least a read waits for
    double tokens = 0;
    auto filled = Clock::now();
    char buffer[64 * 1024];
    while (!stopping_) {
      auto now = Clock::now();
      tokens = std::min(kBurst, tokens + rate_ * std::chrono::duration<double>(now - filled).count());
      filled = now;
      bool can_read = reading_ && tokens >= kStep;
      int wait_ms = -1;
      if (reading_ && !can_read) wait_ms = static_cast<int>((kStep - tokens) * 1000 / rate_) + 1;
      pollfd fds[3] = {{relay, POLLIN, 0}, {wake_, POLLIN, 0}, {host, static_cast<short>(can_read ? POLLIN : 0), 0}};
      if (::poll(fds, 3, wait_ms) < 0) return;
      if (fds[1].revents & POLLIN) drain_wake();
      if (!swallowing_ && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        auto got = ::recv(relay, buffer, sizeof buffer, 0);
        if (got <= 0 || !write_all(host, buffer, static_cast<std::size_t>(got))) return;
      }
      // The host's end (reported even when not asked for) is read at once, or ends the proxy.
      bool ended = fds[2].revents & (POLLHUP | POLLERR);
      if (ended && !reading_) return;
      if ((can_read && (fds[2].revents & POLLIN)) || ended) {
        auto got = ::recv(host, buffer, std::max<std::size_t>(1, static_cast<std::size_t>(tokens)), 0);
        if (got <= 0 || (!swallowing_ && !write_all(relay, buffer, static_cast<std::size_t>(got)))) return;
        tokens -= static_cast<double>(got);
      }
    }
  }

  unsigned relay_port_;
  double rate_;
  int listener_ = -1;
  int wake_ = -1;
  std::atomic<bool> reading_{true};
  std::atomic<bool> swallowing_{false};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace relaykit::testing
