// Sending one op to the relay: compact JSON, queued as a text message on the relay
// writer, or dropped without a trace when no relay WebSocket is up.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/json.h"

namespace relaykit {

class Host;
struct RelayLink;

// {"op": op, "cid": cid}, the start of every answer about one screen's connection.
common::json::Value relay_op(std::string_view op, std::uint32_t cid);

// The caller holds the host's link lock.
void queue_relay_message(RelayLink& link, const common::json::Value& message);

// Takes the link lock for the queueing only.
void send_to_relay(Host& host, const common::json::Value& message);

}  // namespace relaykit
