// The JSON messages a screen sends over its channel: requests, streams and pings.
#pragma once

#include <memory>

#include "common/json.h"

namespace relaykit {

class Host;
struct ScreenConnection;

// Called with each complete channel message, on the relay client's task; never waits.
void handle_channel_message(Host& host, const std::shared_ptr<ScreenConnection>& connection,
                            common::json::Value message);

}  // namespace relaykit
