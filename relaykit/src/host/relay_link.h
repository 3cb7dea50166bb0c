// The small operations on the relay link that every part of the host uses: sending one
// relay message, reading a member as text, and recording the link's error.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"

namespace relaykit {

class Host;

// Queues the value as one compact JSON text message on the relay socket; dropped
// without a trace while there is no socket. Takes the link lock.
void send_relay_message(Host& host, const common::json::Value& message);

// null gives "null", a string its content, any other value its compact JSON text.
std::string value_text(const common::json::Value& value);

// Replaces the link's last error (shown in the remote status). Takes the link lock.
void set_link_error(Host& host, std::optional<std::string> error);

}  // namespace relaykit
