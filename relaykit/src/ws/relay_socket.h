// The host's one WebSocket connection to the relay: relay messages as text, channel
// frames as binary, each way through a queue. Only this header and http_client.h stand
// between the rest of relaykit and the WebSocket library.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "asyncrt/budget.h"
#include "asyncrt/runtime.h"
#include "asyncrt/unbounded.h"
#include "host/socket_message.h"

namespace relaykit {

// The sending end of a connection's outgoing queue; copies share the queue. Sending never
// waits, so it may be done under a lock; every byte queued counts towards the connection's
// limit until the writer has sent it, and a sender of something large first waits for
// room (room_for), outside its locks.
class RelayWriter {
 public:
  using Room = asyncrt::Budget::Room;

  RelayWriter(asyncrt::UnboundedSender<SocketMessage> queue, std::shared_ptr<asyncrt::Budget> budget)
      : queue_(std::move(queue)), budget_(std::move(budget)) {}
  // A queue without a limit, for a test that plays the writer.
  RelayWriter(asyncrt::UnboundedSender<SocketMessage> queue)  // NOLINT: converting on purpose
      : RelayWriter(std::move(queue), asyncrt::make_budget(static_cast<std::size_t>(-1))) {}

  // Queues the message; false (it is dropped) once the writer has ended.
  bool send(SocketMessage message) const;

  // Room for about `bytes` more, once the queue has it; an empty one once the writer has ended.
  asyncrt::Task<Room> room_for(std::size_t bytes) const { return budget_->room_for(bytes); }

  bool is_closed() const { return queue_.is_closed(); }
  void reset() { queue_.reset(); }

  // The bytes queued and not yet sent, with the room senders hold.
  std::size_t queued_bytes() const { return budget_->held(); }

 private:
  asyncrt::UnboundedSender<SocketMessage> queue_;
  std::shared_ptr<asyncrt::Budget> budget_;
};

// A connected socket. Two tasks serve it, on the runtime's lane (asyncrt/lane.h): a writer
// that sends what `outgoing` carries (and closes the socket once every sender is gone or
// after a Close item), and a reader that puts what the relay sends on `incoming`, which
// ends once the reader has ended. A Close item on `incoming` is always its last.
struct RelaySocket {
  RelayWriter outgoing;
  asyncrt::UnboundedReceiver<SocketMessage> incoming;
};

struct SocketError {
  std::string text;
  std::optional<unsigned> status;  // the HTTP status when the relay refused the upgrade
};

using HttpHeader = std::pair<std::string, std::string>;

// Most bytes one message (and one frame) from the relay may carry.
constexpr std::size_t kRelayMessageMax = 16 * 1024 * 1024;

// The bounds of one connection. The defaults are the product's; tests shorten them.
struct RelaySocketLimits {
  // The whole attempt: name lookup, TCP connect, TLS and the upgrade.
  std::chrono::milliseconds connect{30000};
  // Nothing at all from the relay for this long ends the connection (it is pinged at
  // half of it), and so does one message that the relay has not taken for this long.
  std::chrono::milliseconds liveness{60000};
  // Bytes queued towards the relay beyond which senders that wait for room wait.
  std::size_t outgoing_bytes = std::size_t{8} << 20;
  // What the receiving side holds for this connection: the reader adds each message it
  // puts on `incoming`, the holder of `incoming` releases it once done with it, and the
  // reader reads no further message while the count is at the limit (the relay's bytes
  // wait in the kernel meanwhile, and that pause is not the relay's silence). None: no
  // such bound.
  std::shared_ptr<asyncrt::Budget> intake;
};

// Opens a ws:// or wss:// URL with the given headers and offered subprotocols (the
// relay must accept one of them). Retries nothing; on failure nothing keeps running.
asyncrt::Task<std::expected<RelaySocket, SocketError>> connect_relay_socket(std::string url,
                                                                            std::vector<HttpHeader> headers,
                                                                            std::vector<std::string> subprotocols,
                                                                            RelaySocketLimits limits = {});

// The number of relay connections whose reader or writer still runs.
std::size_t open_relay_socket_count();

}  // namespace relaykit
