// Answering a paired screen's "hs1": the channel keys are agreed and installed on its
// relay connection, "hs2" goes back, and the channel is logged and announced.
#pragma once

#include <cstdint>

#include "common/json.h"

namespace relaykit {

class Host;

constexpr std::string_view kHandshakeFailed = "Handshake failed.";

// Runs on the relay client's task; holds no lock during the key agreement.
void open_channel(Host& host, std::uint32_t cid, const common::json::Value& message);

}  // namespace relaykit
