// The queue of what the host sends the relay, in the order the link serves it: relay ops
// (text messages, a close) first, in the order queued; then the screens' channel frames,
// one frame from each connection that has some, in turn, each connection's in the order
// queued. So on a slow link one screen's large answer takes its share of the link and no
// more, and a handshake reply never waits behind frames.
//
// Multi-producer, single consumer, any thread. Sending never waits, so it may be done
// under a lock. The queue ends when every sender is gone or the receiver closes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "asyncrt/runtime.h"
#include "host/socket_message.h"

namespace relaykit {

namespace detail {
struct OutgoingState;
}

// Bytes of text or of a binary message (a close counts none).
std::size_t payload_bytes(const SocketMessage& message);

// A sending end; copies share the queue.
class OutgoingSender {
 public:
  explicit OutgoingSender(std::shared_ptr<detail::OutgoingState> state);
  OutgoingSender(const OutgoingSender& other);
  OutgoingSender(OutgoingSender&& other) noexcept = default;
  OutgoingSender& operator=(OutgoingSender other) noexcept;
  ~OutgoingSender();

  // A relay op: it goes before every frame still queued. False (dropped) once the
  // receiver is gone.
  bool send(SocketMessage message) const;
  // A frame of screen connection `connection`: it goes after that connection's frames
  // queued before it, in turn with the other connections'. False as above.
  bool send(std::uint32_t connection, SocketMessage message) const;
  // Drops the frames still queued for `connection`; the payload bytes dropped.
  std::size_t drop(std::uint32_t connection) const;
  // Whether frames of `connection` wait in the queue.
  bool holds(std::uint32_t connection) const;

  bool is_closed() const;
  // Lets go of this sender (the queue ends once the last one is gone).
  void reset();

 private:
  std::shared_ptr<detail::OutgoingState> state_;
};

// The one receiving end.
class OutgoingReceiver {
 public:
  explicit OutgoingReceiver(std::shared_ptr<detail::OutgoingState> state);
  OutgoingReceiver(OutgoingReceiver&&) noexcept = default;
  OutgoingReceiver& operator=(OutgoingReceiver&& other) noexcept;
  ~OutgoingReceiver();

  // The next item to send, waiting as long as needed; nothing once the queue is empty and
  // every sender is gone, or it was closed and is empty.
  asyncrt::Task<std::optional<SocketMessage>> recv();
  // The next item if one is queued.
  std::optional<SocketMessage> try_recv();
  // Whether an item is queued, which try_recv then takes (unless its frames are dropped
  // meanwhile).
  bool has_queued() const;
  // True once the queue is empty and can receive nothing more.
  bool is_finished() const;
  // Refuses further sends; items already queued can still be received.
  void close();

 private:
  std::shared_ptr<detail::OutgoingState> state_;
};

std::pair<OutgoingSender, OutgoingReceiver> outgoing_queue();

}  // namespace relaykit
