// The HTTP client's one request on Beast, over TCP or TLS.
#include "ws/http_client.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <memory>

#include "asyncrt/no_throw.h"
#include "ws/endpoint.h"
#include "ws/header_check.h"
#include "ws/lookup.h"
#include "ws/tls_context.h"

namespace relaykit {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asyncrt::kNoThrow;
constexpr std::size_t kBodyMax = 16 * 1024 * 1024;

using Answer = std::expected<HttpResponse, std::string>;

// Writes the request and reads the whole answer, the same way for a plain and a TLS stream. Both
// arguments are references, so the caller must keep them alive until this finishes; send() does so
// by awaiting it from the frame that owns them.
template <class Stream>
asio::awaitable<Answer> exchange(Stream& stream, http::request<http::string_body>& request) {
  auto [write_error, written] = co_await http::async_write(stream, request, kNoThrow);
  if (write_error) co_return std::unexpected(write_error.message());
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A longer body makes the read fail, which comes back as error text and not as a cut-off
  // response.
  parser.body_limit(kBodyMax);
  auto [read_error, read] = co_await http::async_read(stream, buffer, parser, kNoThrow);
  if (read_error) co_return std::unexpected(read_error.message());
  auto& response = parser.get();
  co_return HttpResponse{response.result_int(), std::move(response.body())};
}

}  // namespace

// Checks the URL, method and headers before any network step, so bad input costs no connection.
// Each failure returns its text at once, and the locals close whatever was open.
asyncrt::Task<std::expected<HttpResponse, std::string>> HttpClient::send(HttpRequest in) const {
  auto endpoint = parse_endpoint(in.url, "http", "https");
  if (!endpoint) co_return std::unexpected(endpoint.error());
  http::request<http::string_body> request{http::string_to_verb(in.method), endpoint->target, 11};
  // The match is case-sensitive: `get` is unknown, `GET` is not.
  if (request.method() == http::verb::unknown) co_return std::unexpected("invalid HTTP method");
  // Set before the caller's headers, so a Host among those replaces this one. set() also means
  // that the last of several headers with one name wins.
  request.set(http::field::host, endpoint->host_header);
  for (const auto& [name, value] : in.headers) {
    if (!valid_header_name(name)) co_return std::unexpected("invalid HTTP header name");
    if (!valid_header_value(value)) co_return std::unexpected("failed to parse header value");
    request.set(name, value);
  }
  request.body() = std::move(in.body);
  // Derives Content-Length from the body, so it must follow the line that fills it.
  request.prepare_payload();
  request.keep_alive(false);

  // One deadline for every step of the request, the name lookup included.
  auto deadline = std::chrono::steady_clock::now() + limit_;
  auto results = co_await look_up(*endpoint, deadline);
  if (!results) co_return std::unexpected(results.error());
  beast::tcp_stream tcp(co_await asio::this_coro::executor);
  // A fixed point in time, so what the lookup used is taken off what the connect has left.
  tcp.expires_at(deadline);
  auto [connect_error, peer] = co_await tcp.async_connect(*results, kNoThrow);
  if (connect_error) co_return std::unexpected(connect_error.message());
  tcp.socket().set_option(asio::ip::tcp::no_delay(true));
  if (!endpoint->tls) co_return co_await exchange(tcp, request);

  auto context = client_tls_context();
  // The socket moves into the TLS stream; `tcp` must not be used from here on.
  beast::ssl_stream<beast::tcp_stream> tls(std::move(tcp), *context);
  // Must run before the handshake, which uses the handle's settings; an empty text means there was
  // no problem.
  if (auto problem = prepare_tls_connection(tls.native_handle(), endpoint->host); !problem.empty()) {
    co_return std::unexpected(problem);
  }
  auto [tls_error] = co_await tls.async_handshake(asio::ssl::stream_base::client, kNoThrow);
  if (tls_error) co_return std::unexpected(tls_error.message());
  co_return co_await exchange(tls, request);
}

}  // namespace relaykit
