// The WebSocket client of the relay link, over TCP or TLS. Beast lives here and in
// http_client.cpp only.
//
// A connection lives on the runtime's lane: the connect, the reader, the writer and the
// connection's timers all run on that one thread, so they need no strand, and the relay
// client and the senders reach the connection only through its two queues.
//
// Time limits: the whole connect attempt is bounded by one deadline (the TCP stream's
// expiry up to the end of TLS, Beast's handshake timeout for the upgrade). Once open, a
// watchdog pings the relay when nothing has arrived from it for half the liveness limit
// and closes the connection when nothing arrives for the whole limit, or when a message of
// the writer has been going out for that long. Bytes the relay's TCP acknowledges count as
// hearing from it, and as progress of the message going out: on a slow uplink a ping waits
// behind everything queued before it, while the acknowledgements show the link alive. It
// is one timer per connection, moved on only when it fires, rather than Beast's idle
// timeout, which winds its timer anew for every message read.
//
// The kernel keeps little unsent (TCP_NOTSENT_LOWAT), so that a ping or the next message
// leaves soon after it is written, and ends a connection whose data stays unacknowledged
// for the liveness limit (TCP_USER_TIMEOUT).
#include "ws/relay_socket.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <memory>

#include "asyncrt/lane.h"
#include "asyncrt/no_throw.h"
#include "ws/endpoint.h"
#include "ws/header_check.h"
#include "ws/lookup.h"
#include "ws/tcp_progress.h"
#include "ws/tls_context.h"

namespace relaykit {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asyncrt::kNoThrow;
using Clock = std::chrono::steady_clock;
using Connected = std::expected<RelaySocket, SocketError>;

constexpr std::size_t kBufferBytes = 128 * 1024;
// Most bytes the kernel holds written and not yet sent: frames wait in the outgoing
// queue, where the connections take turns and relay ops go first, rather than in the
// kernel, whose send buffer grows to megabytes on a slow link.
constexpr std::size_t kUnsentBytes = 64 * 1024;

std::atomic<std::size_t> g_open_connections{0};

std::unexpected<SocketError> failure(std::string text) { return std::unexpected(SocketError{std::move(text), {}}); }

// One connection, shared by its reader and writer; used on the lane only.
template <class NextLayer>
struct Connection {
  template <class... Args>
  Connection(std::shared_ptr<asio::ssl::context> tls, Args&&... args)
      : ws(std::forward<Args>(args)...), tls(std::move(tls)), watchdog(ws.get_executor()) {
    ++g_open_connections;
  }
  ~Connection() { --g_open_connections; }
  websocket::stream<NextLayer> ws;
  std::shared_ptr<asio::ssl::context> tls;  // kept alive for the TLS stream
  Clock::duration liveness{};
  Clock::time_point heard;                   // when something last arrived from the relay
  std::optional<Clock::time_point> writing;  // when the writer's message began to go out, or last moved
  std::shared_ptr<asyncrt::Budget> intake;   // what the host holds of what was read, if counted
  bool reading_held = false;                 // the reader waits for the host to hold less
  bool pinging = false;
  std::uint64_t acked = 0;     // the bytes the relay's TCP had acknowledged at the watchdog's last look
  bool outstanding = false;    // whether bytes waited for acknowledgement then
  std::uint64_t received = 0;  // the bytes that had arrived from the relay then
  asio::steady_timer watchdog;
};

template <class NextLayer>
void check_liveness(const std::shared_ptr<Connection<NextLayer>>& connection);

// The connection is ending: a reader that waits for the host to hold less reads again, so
// that it sees the end and passes it on.
template <class NextLayer>
void stop_holding_reads(Connection<NextLayer>& connection) {
  if (connection.intake) connection.intake->close();
}

// Bytes that arrived since the watchdog's last look (a pong, or a frame the reader has not
// finished) count as hearing from the relay, at the time the last of them arrived. What the
// relay's TCP has acknowledged since counts too, at the time of the last acknowledgement,
// if bytes were outstanding then or now. An acknowledgement of the watchdog's own ping,
// sent after a look that found nothing outstanding, does not count: a hung relay whose
// kernel still takes what comes would otherwise never be left.
template <class NextLayer>
void note_progress(Connection<NextLayer>& c, Clock::time_point now) {
  auto progress = tcp_progress(beast::get_lowest_layer(c.ws).socket().native_handle());
  if (!progress) return;
  if (progress->bytes_received > c.received) c.heard = std::max(c.heard, now - progress->since_received);
  c.received = progress->bytes_received;
  if (progress->bytes_acked > c.acked && (c.outstanding || progress->outstanding)) {
    auto at = now - progress->since_ack;
    c.heard = std::max(c.heard, at);
    if (c.writing) c.writing = std::max(*c.writing, at);
  }
  c.acked = progress->bytes_acked;
  c.outstanding = progress->outstanding;
}

// The watchdog's next look: when the relay will have been quiet for half the limit (time
// for a ping), else for the whole of it, or when the message going out will have taken
// the limit, whichever comes first.
template <class NextLayer>
void schedule_liveness_check(const std::shared_ptr<Connection<NextLayer>>& connection) {
  auto& c = *connection;
  // While the reader waits for the host, the relay's silence is not timed.
  auto heard = c.reading_held ? Clock::now() : c.heard;
  auto half = heard + c.liveness / 2;
  auto next = Clock::now() < half ? half : heard + c.liveness;
  if (c.writing) next = std::min(next, *c.writing + c.liveness);
  c.watchdog.expires_at(next);
  c.watchdog.async_wait([weak = std::weak_ptr(connection)](const boost::system::error_code& error) {
    auto alive = weak.lock();
    if (!error && alive) check_liveness(alive);
  });
}

template <class NextLayer>
void check_liveness(const std::shared_ptr<Connection<NextLayer>>& connection) {
  auto& c = *connection;
  auto now = Clock::now();
  note_progress(c, now);
  bool stalled = c.writing && now - *c.writing >= c.liveness;
  if (stalled || (!c.reading_held && now - c.heard >= c.liveness)) {
    // The reader and the writer fail on the closed socket and end the connection.
    beast::get_lowest_layer(c.ws).close();
    stop_holding_reads(c);
    return;
  }
  if (!c.reading_held && now - c.heard >= c.liveness / 2 && !c.pinging) {
    c.pinging = true;
    c.ws.async_ping({}, [weak = std::weak_ptr(connection)](const boost::system::error_code&) {
      if (auto alive = weak.lock()) alive->pinging = false;
    });
  }
  schedule_liveness_check(connection);
}

// From here on the relay must be heard from: anything at all counts, a pong included. The
// watchdog sees pongs in the bytes TCP received, not through Beast's control callback: a
// read that finds a control frame already buffered and has a callback to call posts itself
// while it holds the read lock, and a close frame found so makes it wait for the write
// lock that async_close holds while async_close waits for the read lock, for ever. The
// closing handshake gets the same time as the rest.
template <class NextLayer>
void watch_liveness(const std::shared_ptr<Connection<NextLayer>>& connection, Clock::duration limit) {
  auto& c = *connection;
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = limit;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  c.ws.set_option(limits);
  c.liveness = limit;
  c.heard = Clock::now();
  note_progress(c, c.heard);
  schedule_liveness_check(connection);
}

std::optional<std::uint16_t> close_code_of(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none) return std::nullopt;
  return static_cast<std::uint16_t>(reason.code);
}

// Returns once the receiving side holds less than its limit. Meanwhile nothing is read, so
// the relay's silence is not timed: the relay may be sending all along.
template <class NextLayer>
asio::awaitable<void> wait_for_intake(Connection<NextLayer>& connection) {
  auto* intake = connection.intake.get();
  if (!intake || intake->held() < intake->limit()) co_return;
  connection.reading_held = true;
  (void)co_await intake->room_for(1);
  connection.reading_held = false;
  connection.heard = Clock::now();
}

template <class NextLayer>
asio::awaitable<void> relay_socket_reader(std::shared_ptr<Connection<NextLayer>> connection,
                                          asyncrt::UnboundedSender<SocketMessage> incoming) {
  auto& ws = connection->ws;
  const auto& intake = connection->intake;
  beast::flat_buffer buffer;
  buffer.reserve(kBufferBytes);
  for (;;) {
    co_await wait_for_intake(*connection);
    buffer.clear();
    // A message in parts, so that a large one that is still arriving counts as heard.
    do {
      auto [error, size] = co_await ws.async_read_some(buffer, kBufferBytes, kNoThrow);
      connection->heard = Clock::now();
      if (error == websocket::error::closed) {
        const auto& reason = ws.reason();
        (void)incoming.send(
            SocketMessage{SocketMessage::Close{std::string(reason.reason.c_str()), close_code_of(reason)}});
        co_return;
      }
      if (error) co_return;
    } while (!ws.is_message_done());
    auto bytes = buffer.cdata();
    const auto* data = static_cast<const char*>(bytes.data());
    SocketMessage message = ws.got_text() ? SocketMessage{SocketMessage::Text{std::string(data, bytes.size())}}
                                          : SocketMessage{SocketMessage::Binary{Bytes(data, data + bytes.size())}};
    if (intake) intake->add(bytes.size());
    if (!incoming.send(std::move(message))) {
      if (intake) intake->release(bytes.size());
      co_return;
    }
  }
}

// One message; false when it failed. The watchdog closes the connection under a write
// that has made no progress for the liveness limit (the relay stopped reading, or the
// route is gone).
template <class NextLayer>
asio::awaitable<bool> write_message(Connection<NextLayer>& connection, bool text, asio::const_buffer bytes) {
  connection.writing = Clock::now();
  connection.ws.text(text);
  auto [error, size] = co_await connection.ws.async_write(bytes, kNoThrow);
  connection.writing.reset();
  co_return !error;
}

template <class NextLayer>
asio::awaitable<void> relay_socket_writer(std::shared_ptr<Connection<NextLayer>> connection, OutgoingReceiver outgoing,
                                          std::shared_ptr<asyncrt::Budget> budget) {
  auto& ws = connection->ws;
  bool close_sent = false;
  for (;;) {
    // What is queued already is taken without suspending; only an empty queue is awaited.
    auto item = outgoing.try_recv();
    if (!item) item = co_await outgoing.recv();
    if (!item) break;
    auto bytes = payload_bytes(*item);
    bool sent = true;
    if (auto* text = std::get_if<SocketMessage::Text>(&item->value)) {
      sent = co_await write_message(*connection, true, asio::buffer(text->text));
    } else if (auto* binary = std::get_if<SocketMessage::Binary>(&item->value)) {
      sent = co_await write_message(*connection, false, asio::buffer(binary->bytes));
    } else {
      const auto& close = std::get<SocketMessage::Close>(item->value);
      websocket::close_reason reason;
      if (close.code) {
        reason.code = *close.code;
        reason.reason = close.reason.substr(0, 123);  // a close frame carries at most 123 bytes of reason
      }
      close_sent = true;
      (void)co_await ws.async_close(reason, kNoThrow);
      break;
    }
    item.reset();
    budget->release(bytes);
    if (!sent) break;
  }
  // What is still queued is dropped at once, not when the last sender lets go.
  outgoing.close();
  budget->close();
  stop_holding_reads(*connection);
  while (outgoing.try_recv()) {
  }
  if (!close_sent && ws.is_open()) (void)co_await ws.async_close(websocket::close_reason{}, kNoThrow);
}

void configure(auto& ws, std::vector<HttpHeader> headers, std::string protocols, Clock::duration handshake_limit) {
  ws.read_message_max(kRelayMessageMax);
  ws.auto_fragment(false);
  ws.write_buffer_bytes(kBufferBytes);
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = std::max<Clock::duration>(handshake_limit, std::chrono::milliseconds(1));
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  ws.set_option(websocket::stream_base::decorator(
      [headers = std::move(headers), protocols = std::move(protocols)](websocket::request_type& request) {
        for (const auto& [name, value] : headers) request.set(name, value);
        if (!protocols.empty()) request.set(beast::http::field::sec_websocket_protocol, protocols);
      }));
}

struct Attempt {
  Endpoint endpoint;
  std::vector<HttpHeader> headers;
  std::string protocols;
  std::vector<std::string> offered;
  RelaySocketLimits limits;
  Clock::time_point deadline;
};

// The upgrade, the subprotocol check and the start of both tasks.
template <class NextLayer>
asio::awaitable<Connected> upgrade(std::shared_ptr<Connection<NextLayer>> connection, Attempt& attempt) {
  auto& ws = connection->ws;
  beast::get_lowest_layer(ws).expires_never();
  configure(ws, std::move(attempt.headers), attempt.protocols, attempt.deadline - Clock::now());
  websocket::response_type response;
  const auto& endpoint = attempt.endpoint;
  auto [error] = co_await ws.async_handshake(response, endpoint.host_header, endpoint.target, kNoThrow);
  if (error == websocket::error::upgrade_declined) {
    auto status = response.result_int();
    co_return std::unexpected(SocketError{"Unexpected server response: " + std::to_string(status), status});
  }
  if (error) co_return failure(error.message());
  const auto& offered = attempt.offered;
  if (!offered.empty()) {
    auto chosen = response.find(beast::http::field::sec_websocket_protocol);
    if (chosen == response.end()) co_return failure("server sent no subprotocol");
    if (std::find(offered.begin(), offered.end(), std::string_view(chosen->value())) == offered.end()) {
      co_return failure("server sent an invalid subprotocol");
    }
  }
  connection->intake = attempt.limits.intake;
  watch_liveness(connection, attempt.limits.liveness);
  auto budget = asyncrt::make_budget(attempt.limits.outgoing_bytes);
  auto [out_sender, out_receiver] = outgoing_queue();
  auto [in_sender, in_receiver] = asyncrt::unbounded_channel<SocketMessage>();
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, relay_socket_writer(connection, std::move(out_receiver), budget), asio::detached);
  asio::co_spawn(executor, relay_socket_reader(connection, std::move(in_sender)), asio::detached);
  co_return RelaySocket{RelayWriter(std::move(out_sender), std::move(budget)), std::move(in_receiver)};
}

// Name lookup, TCP and TLS, all before the attempt's deadline.
asio::awaitable<Connected> connect_on_lane(Attempt attempt) {
  auto addresses = co_await look_up(attempt.endpoint, attempt.deadline);
  if (!addresses) co_return failure(addresses.error());
  beast::tcp_stream tcp(co_await asio::this_coro::executor);
  tcp.expires_at(attempt.deadline);
  auto [connect_error, peer] = co_await tcp.async_connect(*addresses, kNoThrow);
  if (connect_error) co_return failure(connect_error.message());
  // Small frames sent back to back must not wait for the previous one's ACK.
  boost::system::error_code ignored;
  tcp.socket().set_option(tcp::no_delay(true), ignored);
  limit_tcp_queue(tcp.socket().native_handle(), attempt.limits.liveness, kUnsentBytes);

  if (!attempt.endpoint.tls) {
    auto connection = std::make_shared<Connection<beast::tcp_stream>>(nullptr, std::move(tcp));
    co_return co_await upgrade(connection, attempt);
  }
  using TlsStream = asio::ssl::stream<beast::tcp_stream>;
  auto context = client_tls_context();
  auto connection = std::make_shared<Connection<TlsStream>>(context, std::move(tcp), *context);
  auto& tls = connection->ws.next_layer();
  if (auto problem = prepare_tls_connection(tls.native_handle(), attempt.endpoint.host); !problem.empty()) {
    co_return failure(problem);
  }
  auto [tls_error] = co_await tls.async_handshake(asio::ssl::stream_base::client, kNoThrow);
  if (tls_error) co_return failure(tls_error.message());
  co_return co_await upgrade(connection, attempt);
}

}  // namespace

bool RelayWriter::send(SocketMessage message) const { return queue(std::nullopt, std::move(message)); }

bool RelayWriter::send(std::uint32_t connection, SocketMessage message) const {
  return queue(connection, std::move(message));
}

asyncrt::Task<RelayWriter::Room> RelayWriter::room_for(std::uint32_t connection, std::size_t bytes) const {
  if (queue_.is_closed()) co_return Room();
  if (!queue_.holds(connection)) co_return budget_->hold(bytes);
  co_return co_await budget_->room_for(bytes);
}

bool RelayWriter::queue(std::optional<std::uint32_t> connection, SocketMessage message) const {
  auto bytes = payload_bytes(message);
  budget_->add(bytes);
  if (connection ? queue_.send(*connection, std::move(message)) : queue_.send(std::move(message))) return true;
  budget_->release(bytes);
  return false;
}

asyncrt::Task<std::expected<RelaySocket, SocketError>> connect_relay_socket(std::string url,
                                                                            std::vector<HttpHeader> headers,
                                                                            std::vector<std::string> subprotocols,
                                                                            RelaySocketLimits limits) {
  auto deadline = Clock::now() + limits.connect;
  auto endpoint = parse_endpoint(url, "ws", "wss");
  if (!endpoint) co_return failure(endpoint.error());
  for (const auto& [name, value] : headers) {
    if (!valid_header_name(name)) co_return failure("invalid HTTP header name");
    if (!valid_header_value(value)) co_return failure("failed to parse header value");
  }
  std::string protocols;
  for (const auto& p : subprotocols) protocols += (protocols.empty() ? "" : ", ") + p;
  if (!valid_header_value(protocols)) co_return failure("failed to parse header value");

  Attempt attempt{
      std::move(*endpoint), std::move(headers), std::move(protocols), std::move(subprotocols), limits, deadline};
  // co_spawn hands back a value it can default-construct.
  auto on_lane = [](Attempt attempt) -> asio::awaitable<std::optional<Connected>> {
    co_return co_await connect_on_lane(std::move(attempt));
  };
  auto lane = asyncrt::lane_executor(co_await asio::this_coro::executor);
  auto connected = co_await asio::co_spawn(lane, on_lane(std::move(attempt)), asio::use_awaitable);
  co_return std::move(*connected);
}

std::size_t open_relay_socket_count() { return g_open_connections.load(); }

}  // namespace relaykit
