// The host's one WebSocket connection to the relay: relay messages as text, channel
// frames as binary, each way through a queue. Only this header and http_client.h stand
// between the rest of relaykit and the WebSocket library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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
#include "ws/outgoing_queue.h"

namespace relaykit {

// The sending end of a connection's outgoing queue (ws/outgoing_queue.h); copies share
// the queue. Sending never waits, so it may be done under a lock; every byte queued counts
// towards the connection's limit until the writer has sent it (or it is dropped), and a
// sender of something large first waits for room (room_for), outside its locks.
class RelayWriter {
 public:
  using Room = asyncrt::Budget::Room;

  RelayWriter(OutgoingSender queue, std::shared_ptr<asyncrt::Budget> budget)
      : queue_(std::move(queue)), budget_(std::move(budget)) {}
  // A queue without a limit, for a test that plays the writer.
  RelayWriter(OutgoingSender queue)  // NOLINT: converting on purpose
      : RelayWriter(std::move(queue), asyncrt::make_budget(static_cast<std::size_t>(-1))) {}

  // Queues a relay op, which leaves before the frames queued; false (it is dropped) once
  // the writer has ended.
  bool send(SocketMessage message) const;
  // Queues a frame of screen connection `connection`, which leaves in turn with the other
  // connections' frames; false as above.
  bool send(std::uint32_t connection, SocketMessage message) const;
  // Drops the frames of `connection` not sent yet, and gives back their room.
  void drop(std::uint32_t connection) const { budget_->release(queue_.drop(connection)); }

  // Room for about `bytes` more, once the queue has it; an empty one once the writer has ended.
  asyncrt::Task<Room> room_for(std::size_t bytes) const { return budget_->room_for(bytes); }
  // The same for frames of `connection`, which get room at once while none of theirs
  // wait, over the limit too: so a connection whose large message fills the queue keeps
  // only itself waiting, and the others take their turns beside it. What comes from the
  // application is held in memory already, and bounded there, by then.
  asyncrt::Task<Room> room_for(std::uint32_t connection, std::size_t bytes) const;

  bool is_closed() const { return queue_.is_closed(); }
  void reset() { queue_.reset(); }

  // The bytes queued and not yet sent, with the room senders hold.
  std::size_t queued_bytes() const { return budget_->held(); }

 private:
  bool queue(std::optional<std::uint32_t> connection, SocketMessage message) const;

  OutgoingSender queue_;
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
  // The relay's silence that ends the connection: it is pinged each sixth of this and must
  // answer within half of it once the ping has reached its kernel (ws/link_watchdog.h), and
  // bytes its TCP leaves unacknowledged for this long end it too.
  std::chrono::milliseconds liveness{60000};
  // Bytes queued towards the relay beyond which senders that wait for room wait.
  std::size_t outgoing_bytes = std::size_t{8} << 20;
  // What the receiving side holds for this connection: the reader adds each message it
  // puts on `incoming`, the holder of `incoming` releases it once done with it, and the
  // reader puts no further message on `incoming` while the count is at the limit. It reads
  // on meanwhile, so that it still answers the relay's pings and hears its pongs and its
  // close: what it reads waits in the connection, at most as many bytes again as the
  // limit, and beyond that the relay's bytes wait in the kernel (a pause not taken for
  // the relay's silence). Once the connection ends, the end goes on at once: what waits
  // is dropped, since the link it came over is gone, and the budget is closed. None: no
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
