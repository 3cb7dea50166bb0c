// The encrypted channel on the relay WebSocket: frames in, JSON messages out.
#pragma once

#include "common/json.h"
#include "crypto/secret.h"

namespace relaykit {

class Host;
struct ScreenConnection;

// Called by the relay client with each binary message, in arrival order.
void handle_channel_frame(Host& host, const Bytes& frame);

// Seals one JSON object for the screen of `connection` and queues it on the relay link;
// sends nothing while the connection has no channel keys.
void send_channel_message(Host& host, ScreenConnection& connection, const common::json::Value& message);

}  // namespace relaykit
