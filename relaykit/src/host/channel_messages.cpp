// Channel messages. Not yet handled: messages are dropped.
#include "host/channel_messages.h"

namespace relaykit {

void handle_channel_message(Host&, const std::shared_ptr<ScreenConnection>&, common::json::Value) {}

}  // namespace relaykit
