// Channel messages. Only "ping" is answered so far, at once, so that its "pong" comes
// before the greeting that follows the first frame of a channel.
#include "host/channel_messages.h"

#include "host/channel_frames.h"

namespace relaykit {

void handle_channel_message(Host& host, const std::shared_ptr<ScreenConnection>& connection,
                            common::json::Value message) {
  if (!message.is_object()) return;
  auto type = message.find("t");
  if (type == message.end() || !type->is_string() || *type != "ping") return;
  common::json::Value pong = common::json::Value::object();
  pong["t"] = "pong";
  send_channel_message(host, *connection, pong);
}

}  // namespace relaykit
