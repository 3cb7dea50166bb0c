#include "host/relay_link.h"

#include <mutex>

#include "host/host.h"

namespace relaykit {

void send_relay_message(Host& host, const common::json::Value& message) {
  std::lock_guard lock(host.link_mutex);
  if (!host.link.writer) return;
  (void)host.link.writer->send(SocketMessage{SocketMessage::Text{common::json::write(message)}});
}

std::string value_text(const common::json::Value& value) {
  if (value.is_null()) return "null";
  if (value.is_string()) return value.get<std::string>();
  return common::json::write(value);
}

void set_link_error(Host& host, std::optional<std::string> error) {
  std::lock_guard lock(host.link_mutex);
  host.link.error = std::move(error);
}

}  // namespace relaykit
