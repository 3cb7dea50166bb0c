// The JSON messages a screen sends over its channel: requests, streams and pings.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/json.h"
#include "handler/app_handler.h"
#include "host/channel_reader.h"

namespace relaykit {

class Host;
struct ScreenConnection;

// Called with each complete channel message, in the connection's order, from its
// inbox, with the number of the channel it came on (ScreenConnection::channel); never
// waits.
void handle_channel_message(Host& host, const std::shared_ptr<ScreenConnection>& connection, std::uint64_t channel,
                            ChannelMessage message);

// The close that ends a stream whose data arrives faster than the application takes it.
constexpr std::uint16_t kStreamOverflowCode = 4503;
constexpr std::string_view kStreamOverflowReason = "Lumareth's service is not taking this stream's data.";

// Gives a message of the screen (text or data) to the stream `sid` toward the application,
// if it is open. While the stream's account toward the application or the screen's
// account is at its limit the stream is ended instead, with a close to the screen and
// one to the application behind what it holds already: every screen's frames come on one
// relay link, which cannot wait for one stream. Called in the connection's order.
void deliver_stream_message(Host& host, ScreenConnection& connection, std::uint32_t sid, StreamMessage message);

}  // namespace relaykit
