#include "ws/link_watchdog.h"

#include <algorithm>

namespace relaykit {

namespace {

// The relay's own bytes arriving at least this fast (32 kbit/s) may hold a pong behind
// them; a relay that only chatters now and then does not.
constexpr std::uint64_t kWorkingRate = 4096;

}  // namespace

WatchdogLimits WatchdogLimits::for_liveness(Duration liveness) { return {liveness / 6, liveness / 2, liveness}; }

LinkWatchdog::LinkWatchdog(WatchdogLimits limits, TimePoint now)
    : limits_(limits),
      last_look_(now),
      ping_at_(now + limits.ping_period),
      acked_at_(now),
      heard_at_(now),
      owed_since_(now) {}

LinkWatchdog::Verdict LinkWatchdog::look(TimePoint now, const TcpProgress& tcp) {
  if (state_ == State::Dead) return Verdict::Keep;
  // Acknowledgements move the link on, at the time of the last of them; they and the
  // relay's own bytes are what was last heard of it.
  if (tcp.bytes_acked > acked_) acked_at_ = std::max(acked_at_, now - tcp.since_ack);
  heard_at_ = std::max(heard_at_, acked_at_);
  if (tcp.bytes_received > received_at_last_look_) heard_at_ = std::max(heard_at_, now - tcp.since_receive);
  acked_ = tcp.bytes_acked;
  if (tcp.bytes_queued > 0 && !owed_) owed_since_ = now;
  owed_ = tcp.bytes_queued > 0;
  auto verdict = look_at_ping(now, tcp);
  if (verdict == Verdict::Keep && owed_ && now - stalled_since() >= limits_.stall) verdict = Verdict::Stalled;
  if (verdict == Verdict::NoPong || verdict == Verdict::Stalled) state_ = State::Dead;
  last_look_ = now;
  received_at_last_look_ = tcp.bytes_received;
  return verdict;
}

LinkWatchdog::Verdict LinkWatchdog::look_at_ping(TimePoint now, const TcpProgress& tcp) {
  if (state_ == State::Waiting && now >= ping_at_) {
    payload_ = std::to_string(++pings_);
    state_ = State::PingQueued;
    return Verdict::Ping;
  }
  if (state_ == State::PingWritten && tcp.bytes_acked >= ping_offset_) {
    // The acknowledgement that reached the ping came after the last look, and no later
    // than the last acknowledgement.
    state_ = State::PongDue;
    due_since_ = std::max(last_look_, now - tcp.since_ack);
    waited_ = now - due_since_;
    received_when_due_ = tcp.bytes_received;
  } else if (state_ == State::PongDue && !pong_may_wait(now, tcp)) {
    waited_ += now - last_look_;
  }
  // However long the pong may wait behind other bytes, the stall limit after it became
  // due is the most it gets.
  if (state_ == State::PongDue && (waited_ >= limits_.pong_wait || now - due_since_ >= limits_.stall)) {
    return Verdict::NoPong;
  }
  return Verdict::Keep;
}

// Whether the relay's answer may be on its way behind what it sent before it.
bool LinkWatchdog::pong_may_wait(TimePoint now, const TcpProgress& tcp) const {
  if (paused_) return tcp.bytes_received > received_when_due_ || tcp.unread_bytes > 0;
  auto interval = std::chrono::duration<double>(now - last_look_).count();
  auto arrived = static_cast<double>(tcp.bytes_received - std::min(tcp.bytes_received, received_at_last_look_));
  return interval > 0 && arrived / interval >= static_cast<double>(kWorkingRate);
}

void LinkWatchdog::ping_written(TimePoint now, std::uint64_t offset) {
  bytes_written(now);
  if (state_ != State::PingQueued) return;
  state_ = State::PingWritten;
  ping_offset_ = offset;
}

void LinkWatchdog::pong(TimePoint now, std::string_view payload) {
  bool out = state_ == State::PingQueued || state_ == State::PingWritten || state_ == State::PongDue;
  if (!out || payload != payload_) return;
  state_ = State::Waiting;
  ping_at_ = now + limits_.ping_period;
}

void LinkWatchdog::bytes_written(TimePoint now) {
  if (!owed_) owed_since_ = now;
  owed_ = true;
}

// Bytes owed have not moved since their last acknowledgement, or since they began to wait;
// or since the relay was last heard at all, where that was before they began: an idle
// link's stall counts from its last pong, not from the ping that found the route gone.
LinkWatchdog::TimePoint LinkWatchdog::stalled_since() const {
  return std::max(acked_at_, std::min(owed_since_, heard_at_));
}

void LinkWatchdog::reading_paused(TimePoint, bool paused) { paused_ = paused; }

LinkWatchdog::TimePoint LinkWatchdog::next_look() const {
  if (state_ == State::Dead) return TimePoint::max();
  // Often enough to see a ping's bytes acknowledged and to measure what arrives, and at
  // each deadline.
  auto next = state_ == State::Waiting ? ping_at_ : last_look_ + limits_.pong_wait / 8;
  if (state_ == State::PongDue) {
    next = std::min({next, last_look_ + (limits_.pong_wait - waited_), due_since_ + limits_.stall});
  }
  if (owed_) next = std::min(next, stalled_since() + limits_.stall);
  return next;
}

}  // namespace relaykit
