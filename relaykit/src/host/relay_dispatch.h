// Handling of the relay's text messages: screens' connections, pairing and the channel
// handshake. Called by the relay client for each text message, in arrival order.
#pragma once

#include <string_view>

namespace relaykit {

class Host;

// Never waits; runs on the relay client's task.
void handle_relay_message(Host& host, std::string_view text);

}  // namespace relaykit
