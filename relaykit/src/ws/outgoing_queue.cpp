/*
 * Holds messages in one shared, mutex-guarded state that sender copies and a single receiver point
 * to. Sends append either to the priority list or to a connection's lane and wake the receiver,
 * which picks the next message through one common routine. A count of senders and a closed flag
 * decide when waiting stops, and the receiver drains what is left before it reports the end.
 */
#include "ws/outgoing_queue.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "asyncrt/wait_list.h"

namespace relaykit {

namespace detail {

struct OutgoingState {
  std::mutex mutex;  // guards everything below
  std::deque<SocketMessage> ops;
  // The frames of each connection that has some, and those connections in the order of
  // their turns: the front one sends next, then goes to the back if it has more.
  std::unordered_map<std::uint32_t, std::deque<SocketMessage>> frames;
  // A connection is listed here exactly once while it has a lane in `frames`, and no lane stays
  // empty once the mutex is released.
  std::deque<std::uint32_t> turns;
  // Starts at one for the sender that outgoing_queue() builds, since the constructor from a state
  // does not count itself; copying does.
  std::size_t senders = 1;
  bool receiver_gone = false;
  asyncrt::detail::WaitList waiters;

  bool empty() const { return ops.empty() && turns.empty(); }
  bool ended() const { return senders == 0 || receiver_gone; }

  // Call with the mutex held. With a1, a2 queued for A and then b1 for B, successive calls give
  // a1, b1, a2; an op queued in between comes out next without changing whose turn it is.
  std::optional<SocketMessage> take() {
    if (!ops.empty()) {
      auto item = std::move(ops.front());
      ops.pop_front();
      return item;
    }
    if (turns.empty()) return std::nullopt;
    auto connection = turns.front();
    turns.pop_front();
    auto lane = frames.find(connection);
    auto item = std::move(lane->second.front());
    lane->second.pop_front();
    if (lane->second.empty()) {
      frames.erase(lane);
    } else {
      turns.push_back(connection);
    }
    return item;
  }
};

}  // namespace detail

std::size_t payload_bytes(const SocketMessage& message) {
  if (const auto* text = std::get_if<SocketMessage::Text>(&message.value)) return text->text.size();
  if (const auto* binary = std::get_if<SocketMessage::Binary>(&message.value)) return binary->bytes.size();
  return 0;
}

OutgoingSender::OutgoingSender(std::shared_ptr<detail::OutgoingState> state) : state_(std::move(state)) {}

OutgoingSender::OutgoingSender(const OutgoingSender& other) : state_(other.state_) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

// The parameter is already a counted copy or a moved sender, so after the swap its destructor
// gives up the old queue's count.
OutgoingSender& OutgoingSender::operator=(OutgoingSender other) noexcept {
  std::swap(state_, other.state_);
  return *this;
}

OutgoingSender::~OutgoingSender() { reset(); }

bool OutgoingSender::send(SocketMessage message) const {
  std::lock_guard lock(state_->mutex);
  if (state_->receiver_gone) return false;
  state_->ops.push_back(std::move(message));
  state_->waiters.wake_all();
  return true;
}

bool OutgoingSender::send(std::uint32_t connection, SocketMessage message) const {
  std::lock_guard lock(state_->mutex);
  if (state_->receiver_gone) return false;
  auto& lane = state_->frames[connection];
  // Only a lane that was empty earns a turn; adding one per message would give busy connections
  // extra turns and leave stale entries once the lane is erased.
  if (lane.empty()) state_->turns.push_back(connection);
  lane.push_back(std::move(message));
  state_->waiters.wake_all();
  return true;
}

std::size_t OutgoingSender::drop(std::uint32_t connection) const {
  // Declared outside the locked block so that the messages are counted and destroyed after the
  // mutex is released.
  std::deque<SocketMessage> dropped;
  {
    std::lock_guard lock(state_->mutex);
    auto lane = state_->frames.find(connection);
    if (lane == state_->frames.end()) return 0;
    dropped = std::move(lane->second);
    state_->frames.erase(lane);
    std::erase(state_->turns, connection);
  }
  std::size_t bytes = 0;
  for (const auto& message : dropped) bytes += payload_bytes(message);
  return bytes;
}

bool OutgoingSender::holds(std::uint32_t connection) const {
  std::lock_guard lock(state_->mutex);
  return state_->frames.contains(connection);
}

bool OutgoingSender::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->receiver_gone;
}

void OutgoingSender::reset() {
  if (!state_) return;
  // Emptying the member first makes a second reset, or the destructor after one, do nothing
  // instead of lowering the count twice. The local pointer also keeps the mutex alive until the
  // lock is released.
  auto state = std::move(state_);
  std::lock_guard lock(state->mutex);
  if (--state->senders == 0) state->waiters.wake_all();
}

OutgoingReceiver::OutgoingReceiver(std::shared_ptr<detail::OutgoingState> state) : state_(std::move(state)) {}

OutgoingReceiver& OutgoingReceiver::operator=(OutgoingReceiver&& other) noexcept {
  close();
  state_ = std::move(other.state_);
  return *this;
}

OutgoingReceiver::~OutgoingReceiver() { close(); }

asyncrt::Task<std::optional<SocketMessage>> OutgoingReceiver::recv() {
  // The coroutine's own reference keeps the state alive across the wait, even if the receiver is
  // moved meanwhile.
  auto state = state_;
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      // Taking comes before the end check, so messages queued before a close or the last sender's
      // exit are still delivered. The loop takes again after each wake-up because a drop may have
      // removed the frames in between.
      if (auto item = state->take()) co_return item;
      if (state->ended()) co_return std::nullopt;
    }
    co_await state->waiters.wait(state->mutex, [&] { return !state->empty() || state->ended(); });
  }
}

std::optional<SocketMessage> OutgoingReceiver::try_recv() {
  std::lock_guard lock(state_->mutex);
  return state_->take();
}

bool OutgoingReceiver::has_queued() const {
  std::lock_guard lock(state_->mutex);
  return !state_->empty();
}

bool OutgoingReceiver::is_finished() const {
  std::lock_guard lock(state_->mutex);
  return state_->empty() && state_->ended();
}

void OutgoingReceiver::close() {
  // A moved-from receiver has no state, so its destructor closes nothing.
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_gone = true;
  state_->waiters.wake_all();
}

std::pair<OutgoingSender, OutgoingReceiver> outgoing_queue() {
  auto state = std::make_shared<detail::OutgoingState>();
  return {OutgoingSender(state), OutgoingReceiver(state)};
}

}  // namespace relaykit
