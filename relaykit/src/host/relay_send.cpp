/*
 * Builds ops and queues them on the relay link's writer. The two queueing functions work on a link
 * the caller already holds locked, while send_to_relay and wait_for_relay_room go through
 * with_link themselves.
 */
#include "host/relay_send.h"

#include "host/host.h"

namespace relaykit {

common::json::Value relay_op(std::string_view op, std::uint32_t cid) {
  common::json::Value message = common::json::Value::object();
  message["op"] = op;
  message["cid"] = cid;
  return message;
}

void queue_relay_message(RelayLink& link, const common::json::Value& message) {
  if (!link.writer) return;
  (void)link.writer->send(SocketMessage{SocketMessage::Text{common::json::write(message)}});
}

void queue_relay_message_after_frames(RelayLink& link, std::uint32_t cid, const common::json::Value& message) {
  if (!link.writer) return;
  (void)link.writer->send(cid, SocketMessage{SocketMessage::Text{common::json::write(message)}});
}

void send_to_relay(Host& host, const common::json::Value& message) {
  // Written out before the link is taken, so that a long message does not keep the lock busy.
  auto text = common::json::write(message);
  host.with_link([&](RelayLink& link) {
    if (link.writer) (void)link.writer->send(SocketMessage{SocketMessage::Text{std::move(text)}});
  });
}

asyncrt::Task<asyncrt::Budget::Room> wait_for_relay_room(Host& host, std::uint32_t cid, std::size_t bytes) {
  // Copies the writer out of the link, so that the wait below runs without the lock.
  auto writer = host.with_link([](const RelayLink& link) { return link.writer; });
  if (!writer) co_return asyncrt::Budget::Room();
  co_return co_await writer->room_for(cid, bytes);
}

}  // namespace relaykit
