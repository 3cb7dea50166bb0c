// The request side of the screen bridge, on a plain Asio TCP socket.
#include "remote/forward_request.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <expected>

#include "asyncrt/no_throw.h"
#include "mux/channel_headers.h"
#include "remote/bridge_checks.h"
#include "remote/bridge_error.h"
#include "remote/response_head.h"
#include "remote/service_answer.h"

namespace shell {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asyncrt::kNoThrow;

std::optional<std::string> chosen_content_type(const relaykit::ScreenRequest& request,
                                               const relaykit::HeaderList& headers) {
  if (!request.body) return std::nullopt;
  if (auto sent = relaykit::header_value(headers, "content-type")) return sent;
  return request.base64 ? "application/octet-stream" : "application/json";
}

bool is_plain_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// The checks in their order; the first failure is the answer.
std::optional<BridgeError> refusal_of(const relaykit::ScreenRequest& request, const std::string& screen_id) {
  if (!check_api_path(request.path)) return BridgeError::BadPath;
  if (!check_screen_id(screen_id)) return BridgeError::BadScreen;
  if (!forwarded_method(request.method)) return BridgeError::BadMethod;
  if (request.body && request.body->size() > kMaxRequestBody) return BridgeError::TooLarge;
  return std::nullopt;
}

// Grows the answer buffer: by half again when it is full, or at once to the size
// the answer's head announces, never past the cap and one read.
void make_room(relaykit::Bytes& buffer, std::optional<std::size_t> announced) {
  constexpr std::size_t kMostCapacity = kMaxRawAnswer + kAnswerReadSize;
  std::size_t wanted = buffer.capacity();
  if (announced && *announced + 1 > wanted) wanted = std::min(*announced + 1, kMostCapacity);
  if (buffer.size() == wanted) wanted = std::min(std::max(wanted + wanted / 2, buffer.size() + 1), kMostCapacity);
  if (wanted > buffer.capacity()) buffer.reserve(wanted);
}

// The whole answer length the head announces with Content-Length, once the head
// has arrived; looked for only in the first bytes.
class AnnouncedLength {
 public:
  // Each byte is looked at once: the head is parsed only when the new bytes
  // complete an empty line, so a service that trickles its head costs no more.
  void look(const relaykit::Bytes& buffer) {
    for (; !done_ && scanned_ < buffer.size(); ++scanned_) {
      if (buffer[scanned_] != '\n') {
        if (buffer[scanned_] != '\r') line_bytes_ = scanned_ + 1 - line_start_;
        continue;
      }
      if (line_bytes_ == 0 && line_start_ > 0) parse_head(buffer);
      line_start_ = scanned_ + 1;
      line_bytes_ = 0;
    }
    if (buffer.size() > kLookLimit) done_ = true;
  }
  std::optional<std::size_t> total() const { return total_; }

 private:
  void parse_head(const relaykit::Bytes& buffer) {
    done_ = true;
    auto head = parse_response_head(buffer, kMaxAnswerHeaderLines);
    if (!head) return;
    std::optional<std::uint64_t> length;
    bool chunked = false;
    for (const auto& header : head->headers) {
      if (header_is(header.name, "content-length")) length = read_content_length(header.value);
      if (header_is(header.name, "transfer-encoding")) chunked = true;
    }
    if (length && !chunked && *length <= kMaxRawAnswer) total_ = head->length + *length;
  }

  static constexpr std::size_t kLookLimit = 1 << 20;
  static bool header_is(std::string_view name, std::string_view wanted) {
    return name.size() == wanted.size() && std::ranges::equal(name, wanted, [](char a, char b) {
             return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
           });
  }
  bool done_ = false;
  std::size_t scanned_ = 0;     // bytes looked at so far
  std::size_t line_start_ = 0;  // where the current line began
  std::size_t line_bytes_ = 0;  // its bytes other than CR so far
  std::optional<std::size_t> total_;
};

enum class ReadFailure { Failed, TooLarge };

// Reads until the service closes the connection, at most the raw cap.
asyncrt::Task<std::expected<relaykit::Bytes, ReadFailure>> read_until_closed(tcp::socket& socket) {
  relaykit::Bytes buffer;
  buffer.reserve(kFirstAnswerCapacity);
  AnnouncedLength announced;
  for (;;) {
    make_room(buffer, announced.total());
    std::size_t old_size = buffer.size();
    std::size_t room = std::min(buffer.capacity() - old_size, kAnswerReadSize);
    buffer.resize(old_size + room);
    auto [ec, got] = co_await socket.async_read_some(asio::buffer(buffer.data() + old_size, room), kNoThrow);
    buffer.resize(old_size + got);
    if (buffer.size() > kMaxRawAnswer) co_return std::unexpected(ReadFailure::TooLarge);
    if (ec == asio::error::eof) co_return buffer;
    if (ec) co_return std::unexpected(ReadFailure::Failed);
    announced.look(buffer);
  }
}

// Joins repeated names with ", " and keeps what the channel's header rule allows.
relaykit::HeaderList channel_headers_of(const KeptHeaders& kept) {
  relaykit::HeaderList list;
  for (const auto& [name, value] : kept) {
    auto earlier = relaykit::header_value(list, name);
    std::string joined = earlier && !earlier->empty() ? *earlier + ", " + value : value;
    (void)relaykit::filter_channel_headers(list, name, joined);
  }
  return list;
}

asyncrt::Task<std::expected<relaykit::Bytes, BridgeError>> exchange(const tcp::endpoint& addr, std::string head,
                                                                    const relaykit::Bytes* body) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [connect_error] = co_await socket.async_connect(addr, kNoThrow);
  if (connect_error) co_return std::unexpected(BridgeError::Service);
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto [head_error, head_sent] = co_await asio::async_write(socket, asio::buffer(head), kNoThrow);
  if (head_error) co_return std::unexpected(BridgeError::Service);
  if (body && !body->empty()) {
    auto [body_error, body_sent] = co_await asio::async_write(socket, asio::buffer(*body), kNoThrow);
    if (body_error) co_return std::unexpected(BridgeError::Service);
  }
  auto raw = co_await read_until_closed(socket);
  if (!raw)
    co_return std::unexpected(raw.error() == ReadFailure::TooLarge ? BridgeError::TooLarge : BridgeError::Service);
  co_return std::move(*raw);
}

relaykit::AnsweredRequest answered(BridgeError error) { return {bridge_error(error), {}}; }

}  // namespace

std::string build_request_head(const ServiceTarget& target, const ServiceRequest& request) {
  std::string head;
  auto line = [&head](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    head.append(a).append(b).append(c).append("\r\n");
  };
  line(request.method, " " + request.path, " HTTP/1.1");
  line("Host: ", socket_address_text(target.addr));
  line("Connection: close");
  line("Accept: application/json, text/plain, */*");
  for (const auto& [name, value] : bridge_headers(target.remote_token, request.screen_id, request.screen_name))
    line(name, ": ", value);
  if (request.content_type && is_plain_header_value(*request.content_type))
    line("Content-Type: ", *request.content_type);
  bool sends_length = request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
  if (request.body)
    line("Content-Length: ", std::to_string(request.body->size()));
  else if (sends_length)
    line("Content-Length: 0");
  line("");
  return head;
}

asyncrt::Task<relaykit::AnsweredRequest> forward_screen_request(std::shared_ptr<const ServiceTarget> target,
                                                                relaykit::RemoteScreen screen,
                                                                relaykit::ScreenRequest request,
                                                                relaykit::HeaderList headers) {
  std::string screen_id = screen.screen.id;
  std::string screen_name = screen.screen.name;
  auto content_type = chosen_content_type(request, headers);
  if (auto refusal = refusal_of(request, screen_id)) co_return answered(*refusal);
  ServiceRequest checked{.method = *forwarded_method(request.method),
                         .path = request.path,
                         .screen_id = screen_id,
                         .screen_name = screen_name,
                         .content_type = content_type,
                         .body = request.body ? &*request.body : nullptr};
  // Arguments of a co_await are built first: gcc 12 may destroy a temporary there twice.
  std::string head = build_request_head(*target, checked);
  auto raw = co_await exchange(target->addr, std::move(head), checked.body);
  if (!raw) co_return answered(raw.error());
  auto copied = copy_service_answer(std::move(*raw));
  if (!copied) co_return answered(BridgeError::Service);
  co_return relaykit::AnsweredRequest{std::move(copied->answer), channel_headers_of(copied->headers)};
}

}  // namespace shell
