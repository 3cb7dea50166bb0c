// The JSON messages a screen sends over its channel: requests, streams and pings.
#pragma once

#include <cstdint>
#include <memory>

#include "common/json.h"
#include "host/channel_reader.h"

namespace relaykit {

class Host;
struct ScreenConnection;

// Called with each complete channel message, in the connection's order, from its
// inbox, with the number of the channel it came on (ScreenConnection::channel); never
// waits.
void handle_channel_message(Host& host, const std::shared_ptr<ScreenConnection>& connection, std::uint64_t channel,
                            ChannelMessage message);

}  // namespace relaykit
