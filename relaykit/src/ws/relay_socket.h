// The host's one WebSocket connection to the relay: relay messages as text, channel
// frames as binary, each way through an unbounded queue. Only this header and
// http_client.h stand between the rest of relaykit and the WebSocket library.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "asyncrt/runtime.h"
#include "asyncrt/unbounded.h"
#include "host/socket_message.h"

namespace relaykit {

// A connected socket. Two tasks serve it: a writer that sends what `outgoing` carries
// (and closes the socket once every sender is gone or after a Close item), and a reader
// that puts what the relay sends on `incoming`, which ends once the reader has ended.
// A Close item on `incoming` is always its last.
struct RelaySocket {
  asyncrt::UnboundedSender<SocketMessage> outgoing;
  asyncrt::UnboundedReceiver<SocketMessage> incoming;
};

struct SocketError {
  std::string text;
  std::optional<unsigned> status;  // the HTTP status when the relay refused the upgrade
};

using HttpHeader = std::pair<std::string, std::string>;

// Most bytes one message (and one frame) from the relay may carry.
constexpr std::size_t kRelayMessageMax = 16 * 1024 * 1024;

// Opens a ws:// or wss:// URL with the given headers and offered subprotocols (the
// relay must accept one of them). Retries nothing; on failure nothing keeps running.
asyncrt::Task<std::expected<RelaySocket, SocketError>> connect_relay_socket(std::string url,
                                                                            std::vector<HttpHeader> headers,
                                                                            std::vector<std::string> subprotocols);

// The number of relay connections whose reader or writer still runs.
std::size_t open_relay_socket_count();

}  // namespace relaykit
