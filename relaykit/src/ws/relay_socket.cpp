// The WebSocket client of the relay link, over TCP or TLS. Beast lives here and in
// http_client.cpp only.
#include "ws/relay_socket.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <memory>

#include "asyncrt/no_throw.h"
#include "ws/endpoint.h"
#include "ws/header_check.h"
#include "ws/tls_context.h"

namespace relaykit {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asyncrt::kNoThrow;

constexpr std::size_t kBufferBytes = 128 * 1024;
// Bounds the upgrade and the closing handshake; an open connection has no time limit.
constexpr auto kHandshakeLimit = std::chrono::seconds(30);

std::atomic<std::size_t> g_open_connections{0};

// One connection, shared by its reader and writer, which both run on `strand`.
template <class NextLayer>
struct Connection {
  template <class... Args>
  explicit Connection(Args&&... args) : ws(std::forward<Args>(args)...) {
    ++g_open_connections;
  }
  ~Connection() { --g_open_connections; }
  websocket::stream<NextLayer> ws;
  std::shared_ptr<asio::ssl::context> tls;  // kept alive for the TLS stream
};

std::optional<std::uint16_t> close_code_of(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none) return std::nullopt;
  return static_cast<std::uint16_t>(reason.code);
}

template <class NextLayer>
asio::awaitable<void> relay_socket_reader(std::shared_ptr<Connection<NextLayer>> connection,
                                          asyncrt::UnboundedSender<SocketMessage> incoming) {
  auto& ws = connection->ws;
  beast::flat_buffer buffer;
  buffer.reserve(kBufferBytes);
  for (;;) {
    buffer.clear();
    auto [error, size] = co_await ws.async_read(buffer, kNoThrow);
    if (error == websocket::error::closed) {
      const auto& reason = ws.reason();
      (void)incoming.send(
          SocketMessage{SocketMessage::Close{std::string(reason.reason.c_str()), close_code_of(reason)}});
      co_return;
    }
    if (error) co_return;
    auto bytes = buffer.cdata();
    const auto* data = static_cast<const char*>(bytes.data());
    SocketMessage message = ws.got_text() ? SocketMessage{SocketMessage::Text{std::string(data, bytes.size())}}
                                          : SocketMessage{SocketMessage::Binary{Bytes(data, data + bytes.size())}};
    if (!incoming.send(std::move(message))) co_return;
  }
}

template <class NextLayer>
asio::awaitable<void> relay_socket_writer(std::shared_ptr<Connection<NextLayer>> connection,
                                          asyncrt::UnboundedReceiver<SocketMessage> outgoing) {
  auto& ws = connection->ws;
  bool close_sent = false;
  for (;;) {
    // What is queued already is taken without suspending; only an empty queue is awaited.
    auto item = outgoing.try_recv();
    if (!item) item = co_await outgoing.recv();
    if (!item) break;
    if (auto* text = std::get_if<SocketMessage::Text>(&item->value)) {
      ws.text(true);
      auto [error, size] = co_await ws.async_write(asio::buffer(text->text), kNoThrow);
      if (error) break;
    } else if (auto* binary = std::get_if<SocketMessage::Binary>(&item->value)) {
      ws.binary(true);
      auto [error, size] = co_await ws.async_write(asio::buffer(binary->bytes), kNoThrow);
      if (error) break;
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
  }
  outgoing.close();
  if (!close_sent && ws.is_open()) (void)co_await ws.async_close(websocket::close_reason{}, kNoThrow);
}

void configure(auto& ws, std::vector<HttpHeader> headers, std::string protocols) {
  ws.read_message_max(kRelayMessageMax);
  ws.auto_fragment(false);
  ws.write_buffer_bytes(kBufferBytes);
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = kHandshakeLimit;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  ws.set_option(websocket::stream_base::decorator(
      [headers = std::move(headers), protocols = std::move(protocols)](websocket::request_type& request) {
        for (const auto& [name, value] : headers) request.set(name, value);
        if (!protocols.empty()) request.set(beast::http::field::sec_websocket_protocol, protocols);
      }));
}

// The upgrade, the subprotocol check and the start of both tasks.
template <class NextLayer>
asio::awaitable<std::expected<RelaySocket, SocketError>> upgrade(std::shared_ptr<Connection<NextLayer>> connection,
                                                                 const Endpoint& endpoint,
                                                                 const std::vector<std::string>& offered,
                                                                 asio::strand<asio::any_io_executor> strand) {
  websocket::response_type response;
  auto [error] = co_await connection->ws.async_handshake(response, endpoint.host_header, endpoint.target, kNoThrow);
  if (error == websocket::error::upgrade_declined) {
    auto status = response.result_int();
    co_return std::unexpected(SocketError{"Unexpected server response: " + std::to_string(status), status});
  }
  if (error) co_return std::unexpected(SocketError{error.message(), std::nullopt});
  if (!offered.empty()) {
    auto chosen = response.find(beast::http::field::sec_websocket_protocol);
    if (chosen == response.end()) co_return std::unexpected(SocketError{"server sent no subprotocol", std::nullopt});
    if (std::find(offered.begin(), offered.end(), std::string_view(chosen->value())) == offered.end()) {
      co_return std::unexpected(SocketError{"server sent an invalid subprotocol", std::nullopt});
    }
  }
  auto [out_sender, out_receiver] = asyncrt::unbounded_channel<SocketMessage>();
  auto [in_sender, in_receiver] = asyncrt::unbounded_channel<SocketMessage>();
  asio::co_spawn(strand, relay_socket_writer(connection, std::move(out_receiver)), asio::detached);
  asio::co_spawn(strand, relay_socket_reader(connection, std::move(in_sender)), asio::detached);
  co_return RelaySocket{std::move(out_sender), std::move(in_receiver)};
}

}  // namespace

asyncrt::Task<std::expected<RelaySocket, SocketError>> connect_relay_socket(std::string url,
                                                                            std::vector<HttpHeader> headers,
                                                                            std::vector<std::string> subprotocols) {
  auto endpoint = parse_endpoint(url, "ws", "wss");
  if (!endpoint) co_return std::unexpected(SocketError{endpoint.error(), std::nullopt});
  for (const auto& [name, value] : headers) {
    if (!valid_header_name(name)) co_return std::unexpected(SocketError{"invalid HTTP header name", std::nullopt});
    if (!valid_header_value(value))
      co_return std::unexpected(SocketError{"failed to parse header value", std::nullopt});
  }
  std::string protocols;
  for (const auto& p : subprotocols) protocols += (protocols.empty() ? "" : ", ") + p;
  if (!valid_header_value(protocols))
    co_return std::unexpected(SocketError{"failed to parse header value", std::nullopt});

  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  tcp::resolver resolver(strand);
  auto [resolve_error, results] = co_await resolver.async_resolve(endpoint->host, endpoint->port, kNoThrow);
  if (resolve_error) co_return std::unexpected(SocketError{resolve_error.message(), std::nullopt});
  tcp::socket socket(strand);
  auto [connect_error, peer] = co_await asio::async_connect(socket, results, kNoThrow);
  if (connect_error) co_return std::unexpected(SocketError{connect_error.message(), std::nullopt});
  // Small frames sent back to back must not wait for the previous one's ACK.
  socket.set_option(tcp::no_delay(true));

  if (!endpoint->tls) {
    auto connection = std::make_shared<Connection<tcp::socket>>(std::move(socket));
    configure(connection->ws, std::move(headers), protocols);
    co_return co_await upgrade(connection, *endpoint, subprotocols, strand);
  }
  using TlsStream = asio::ssl::stream<tcp::socket>;
  auto context = client_tls_context();
  auto connection = std::make_shared<Connection<TlsStream>>(std::move(socket), *context);
  connection->tls = context;
  auto& tls = connection->ws.next_layer();
  if (auto problem = prepare_tls_connection(tls.native_handle(), endpoint->host); !problem.empty()) {
    co_return std::unexpected(SocketError{problem, std::nullopt});
  }
  auto [tls_error] = co_await tls.async_handshake(asio::ssl::stream_base::client, kNoThrow);
  if (tls_error) co_return std::unexpected(SocketError{tls_error.message(), std::nullopt});
  configure(connection->ws, std::move(headers), protocols);
  co_return co_await upgrade(connection, *endpoint, subprotocols, strand);
}

std::size_t open_relay_socket_count() { return g_open_connections.load(); }

}  // namespace relaykit
