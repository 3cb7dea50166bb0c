// Relay message dispatch. Not yet handled: messages are dropped.
#include "host/relay_dispatch.h"

namespace relaykit {

void handle_relay_message(Host&, std::string_view) {}

}  // namespace relaykit
