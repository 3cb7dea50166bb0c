// Sending one op to the relay: compact JSON, queued as a text message on the relay
// writer, or dropped without a trace when no relay WebSocket is up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "asyncrt/budget.h"
#include "asyncrt/runtime.h"
#include "common/json.h"

namespace relaykit {

class Host;
struct RelayLink;

// {"op": op, "cid": cid}, the start of every answer about one screen's connection.
common::json::Value relay_op(std::string_view op, std::uint32_t cid);

// The caller holds the host's link lock.
void queue_relay_message(RelayLink& link, const common::json::Value& message);

// The same for an op about screen connection `cid` that must reach the relay after the
// frames it has queued, not before them as ops do.
void queue_relay_message_after_frames(RelayLink& link, std::uint32_t cid, const common::json::Value& message);

// Takes the link lock for the queueing only.
void send_to_relay(Host& host, const common::json::Value& message);

// For a sender of something large (an answer, stream data) to screen connection `cid`:
// waits, holding no lock, until the relay link's queue has room for about `bytes` more
// (at once while none of that connection's frames wait there), and holds that room until
// the result is dropped; send within its lifetime. An empty room at once without a relay
// WebSocket, and once its writer has ended (the relay has not taken what was queued within
// the liveness limit): what would have been sent then goes with the link, whose end
// closes every screen's connection.
asyncrt::Task<asyncrt::Budget::Room> wait_for_relay_room(Host& host, std::uint32_t cid, std::size_t bytes);

}  // namespace relaykit
