// The relay link's watchdog: from what its connection reports, when to ping the relay and
// when the link is dead. It keeps no timer and touches no socket; the connection feeds it
// the named events below and looks at the kernel when next_look() says, so that its
// tests drive it with a clock and a TCP source of their own.
//
// Only the relay itself counts as heard: a pong to the watchdog's own ping. What the
// relay's TCP acknowledges shows its kernel alive, which goes on taking megabytes into its
// receive buffer after the relay has hung, so acknowledgements never answer a ping; they
// only keep a ping that waits behind them from being due, and count as the link moving.
//
//   - A ping goes a ping period after the last pong (or the start), one at a time.
//   - Its pong is due once the acknowledged bytes reach the stream offset the ping ended
//     at: before that it waits behind bytes the link is still carrying, however slowly.
//     The pong must come within the pong wait from then, or the link is dead ("no pong").
//     Time does not count against it while the pong may wait behind what the relay sent:
//     while the reader reads nothing (the host holds what it may, and the reader's park is
//     full) and bytes arrived since the pong became due or wait unread in the kernel; and
//     while the relay's own bytes keep arriving at a working rate. Either way the pong is
//     late at the latest the stall limit after it became due.
//   - Bytes written and not acknowledged, with no acknowledgement for the stall limit,
//     make the link dead too ("stalled": the relay stopped reading, or the route is gone),
//     counted from the last acknowledgement or from when the bytes began to wait, or from
//     when anything was last heard of the relay if that was earlier. The stall limit is
//     the liveness limit: a route that is gone ends the link a minute after the relay was
//     last heard, and an outage passes when TCP's next retransmission (a few seconds apart
//     at most, where the kernel can bound them) gets through within it.
//
// With the product's liveness limit of 60 s: a ping every 10 s, 30 s for its pong, 60 s
// for a stall. A hung relay is left within 40 s of its last pong plus the time the bytes
// ahead of the ping take (70 s while the pong may wait behind the relay's own bytes); a
// black-holed route, busy or idle, within 60 s of the last thing heard of the relay.
// An outage that begins between the relay's kernel taking a ping and the pong's arrival
// (a round trip out of every ping period) ends the link after the pong wait.
//
// Used on one thread (the connection's lane); not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ws/tcp_progress.h"

namespace relaykit {

struct WatchdogLimits {
  using Duration = std::chrono::steady_clock::duration;
  Duration ping_period;  // from a pong (or the start) to the next ping
  Duration pong_wait;    // from a ping's reaching the relay's kernel to its pong
  Duration stall;        // bytes outstanding with none acknowledged

  // The watchdog of a connection whose liveness limit is `liveness`: a ping each sixth of
  // it, half of it for the pong, and the limit itself for a stall.
  static WatchdogLimits for_liveness(Duration liveness);
};

class LinkWatchdog {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  enum class State {
    Waiting,      // no ping out; the next goes at the ping time
    PingQueued,   // a ping handed to the socket, not yet in the kernel
    PingWritten,  // in the kernel, behind bytes not yet acknowledged
    PongDue,      // the relay's kernel has it; the relay must answer
    Dead,
  };
  enum class Verdict {
    Keep,     // nothing to do until next_look()
    Ping,     // send a ping with ping_payload(), then report ping_written()
    NoPong,   // the relay did not answer: end the link
    Stalled,  // the relay's TCP takes nothing: end the link
  };

  LinkWatchdog(WatchdogLimits limits, TimePoint now);

  // Called when a look at the kernel is due (next_look()), and whenever the connection
  // likes: `tcp` is what the kernel says now. The verdict says what to do.
  Verdict look(TimePoint now, const TcpProgress& tcp);
  // The payload of the ping the last Ping verdict asked for.
  const std::string& ping_payload() const { return payload_; }
  // The ping is in the kernel, its last byte at `offset` bytes into the stream as the
  // kernel counts acknowledged bytes (bytes_acked + bytes_queued right after the write).
  void ping_written(TimePoint now, std::uint64_t offset);
  // A pong from the relay; one that does not carry the ping's payload answers nothing.
  void pong(TimePoint now, std::string_view payload);
  // The connection handed the kernel bytes to send.
  void bytes_written(TimePoint now);
  // The reader stops reading (the host holds what it may and its park is full), or
  // reads again.
  void reading_paused(TimePoint now, bool paused);

  // When look() is next due.
  TimePoint next_look() const;
  State state() const { return state_; }

 private:
  bool pong_may_wait(TimePoint now, const TcpProgress& tcp) const;
  TimePoint stalled_since() const;
  Verdict look_at_ping(TimePoint now, const TcpProgress& tcp);

  WatchdogLimits limits_;
  State state_ = State::Waiting;
  TimePoint last_look_;
  TimePoint ping_at_;                    // Waiting: when the next ping goes
  std::uint64_t pings_ = 0;              // pings sent so far; a ping's payload is its number
  std::string payload_;                  // the ping out, if any
  std::uint64_t ping_offset_ = 0;        // PingWritten, PongDue: where the ping ended
  TimePoint due_since_;                  // PongDue: when the relay's kernel had it
  Clock::duration waited_{};             // PongDue: the time counted against the pong
  std::uint64_t received_when_due_ = 0;  // PongDue: bytes received from the relay then
  std::uint64_t received_at_last_look_ = 0;
  std::uint64_t acked_ = 0;  // bytes acknowledged at the last look
  bool owed_ = false;        // bytes wait for an acknowledgement
  TimePoint acked_at_;       // when new bytes were last acknowledged
  TimePoint heard_at_;       // when the relay or its kernel last sent anything new
  TimePoint owed_since_;     // when the bytes owed began to wait
  bool paused_ = false;
};

}  // namespace relaykit
