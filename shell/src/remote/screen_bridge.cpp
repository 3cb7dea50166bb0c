// The stream side of the screen bridge, on Beast's WebSocket client over plain TCP.
// This is the shell's only translation unit that includes Beast.
//
// One pump task per stream owns the WebSocket. A reader task of its own, on the
// pump's strand, does every read and feeds what it reads into a queue, so the
// pump can wait on the screen's queue and on the service at once without ever
// cancelling a WebSocket read (which would close the connection). That queue
// counts in the stream's account toward the screen, as the queue toward the
// screen does, and the reader reads the next message only while the account has
// room: what the screen cannot take yet waits in the service's socket, not here.
#include "remote/screen_bridge.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <random>
#include <variant>

#include "asyncrt/counted.h"
#include "asyncrt/no_throw.h"
#include "remote/bridge_checks.h"

namespace shell {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using relaykit::StreamMessage;
using WebSocket = websocket::stream<tcp::socket>;
using asyncrt::kNoThrow;

constexpr std::string_view kRefusedReason = "Refused.";
constexpr std::string_view kServiceDownReason = "Lumareth's service did not answer.";
constexpr std::string_view kServiceGoneReason = "Lumareth's service went away.";
constexpr std::uint16_t kInternalErrorCode = 1011;

// What the reader saw on the service's WebSocket.
struct ServiceEvent {
  struct Text {
    std::string text;
  };
  struct Closed {
    std::uint16_t code;
    std::string reason;
  };
  struct Ended {};
  std::variant<Text, Closed, Ended> value;
};

std::size_t service_event_bytes(const ServiceEvent& event) {
  const auto* text = std::get_if<ServiceEvent::Text>(&event.value);
  return (text ? text->text.size() : 0) + relaykit::kStreamMessageHeldBytes;
}

using ServiceEvents = asyncrt::CountedSender<ServiceEvent>;

relaykit::OpenedStream refused(std::uint16_t code) {
  return relaykit::StreamRefusal{code, std::string(code == kServiceDownCode ? kServiceDownReason : kRefusedReason)};
}

bool is_valid_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

std::uint16_t close_code_of_service(std::uint16_t code) {
  if (code == 0 || code == 1005 || code == 1006) return kInternalErrorCode;
  return code;
}

// Reads the service's messages until its close, the end of the connection, or
// until nobody takes them any more; each once the stream has room for it.
asyncrt::Task<void> read_service(std::shared_ptr<WebSocket> socket, ServiceEvents events) {
  beast::flat_buffer buffer;
  for (;;) {
    if (!co_await events.room()) co_return;
    auto [ec, size] = co_await socket->async_read(buffer, kNoThrow);
    if (ec == websocket::error::closed) {
      const auto& reason = socket->reason();
      events.send({ServiceEvent::Closed{close_code_of_service(reason.code),
                                        std::string(reason.reason.data(), reason.reason.size())}});
      co_return;
    }
    if (ec) {
      events.send({ServiceEvent::Ended{}});
      co_return;
    }
    std::string data = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    if (!socket->got_text()) data = lossy_utf8(data);
    if (!events.send({ServiceEvent::Text{std::move(data)}})) co_return;
  }
}

// What it took from either side counts until it has been carried on: the screen's
// message until it is written to the service, the service's until it is queued
// toward the screen.
class Pump {
 public:
  Pump(std::shared_ptr<WebSocket> socket, asyncrt::CountedReceiver<StreamMessage> from_screen,
       asyncrt::CountedSender<StreamMessage> to_screen, asyncrt::CountedReceiver<ServiceEvent> events)
      : socket_(std::move(socket)),
        from_screen_(std::move(from_screen)),
        to_screen_(std::move(to_screen)),
        events_(std::move(events)),
        coin_(std::random_device{}()) {}

  ~Pump() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(*socket_).close(ignored);
  }

  asyncrt::Task<void> run() {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      bool screen_first = std::bernoulli_distribution(0.5)(coin_);
      auto step = screen_first ? take_screen() : take_service();
      if (step == Step::Nothing) step = screen_first ? take_service() : take_screen();
      if (step == Step::Nothing) {
        co_await (from_screen_.wait_ready() || events_.wait_ready());
        continue;
      }
      if (step == Step::End) co_return;
      bool go_on = co_await carry();
      if (!go_on) co_return;
    }
  }

 private:
  enum class Step { Nothing, Carry, End };

  // Takes one item of the screen's queue, or its end.
  Step take_screen() {
    if (auto message = from_screen_.try_recv()) {
      pending_screen_ = std::move(*message);
      return Step::Carry;
    }
    if (!from_screen_.is_finished()) return Step::Nothing;
    pending_screen_ = asyncrt::Counted<StreamMessage>{StreamMessage{StreamMessage::Close{1000, {}}}, {}};
    return Step::Carry;
  }

  Step take_service() {
    if (auto event = events_.try_recv()) {
      pending_service_ = std::move(*event);
      return Step::Carry;
    }
    if (!events_.is_finished()) return Step::Nothing;
    pending_service_ = asyncrt::Counted<ServiceEvent>{ServiceEvent{ServiceEvent::Ended{}}, {}};
    return Step::Carry;
  }

  // Carries the item taken; false when the pump ends.
  asyncrt::Task<bool> carry() {
    if (pending_screen_) {
      auto message = std::move(*pending_screen_);
      pending_screen_.reset();
      co_return co_await carry_to_service(message.value);
    }
    auto event = std::move(*pending_service_);
    pending_service_.reset();
    co_return co_await carry_to_screen(std::move(event.value));
  }

  asyncrt::Task<bool> carry_to_service(StreamMessage& message) {
    if (std::holds_alternative<StreamMessage::Binary>(message.value)) co_return true;
    if (auto* text = std::get_if<StreamMessage::Text>(&message.value)) {
      socket_->text(true);
      auto [ec, written] = co_await socket_->async_write(asio::buffer(text->text), kNoThrow);
      if (!ec) co_return true;
      to_screen_.send({StreamMessage::Close{kInternalErrorCode, std::string(kServiceGoneReason)}});
      co_return false;
    }
    co_await close_service();
    co_return false;
  }

  asyncrt::Task<bool> carry_to_screen(ServiceEvent event) {
    if (auto* text = std::get_if<ServiceEvent::Text>(&event.value)) {
      if (to_screen_.send({StreamMessage::Text{std::move(text->text)}})) co_return true;
      co_await close_service();
      co_return false;
    }
    if (auto* closed = std::get_if<ServiceEvent::Closed>(&event.value)) {
      to_screen_.send({StreamMessage::Close{closed->code, std::move(closed->reason)}});
    } else {
      to_screen_.send({StreamMessage::Close{kInternalErrorCode, {}}});
    }
    co_return false;
  }

  // Sends the close frame 1000 "closed" and waits for the send; its outcome does
  // not matter, the pump ends either way.
  asyncrt::Task<void> close_service() {
    websocket::close_reason closing(websocket::close_code::normal, "closed");
    auto [ec] = co_await socket_->async_close(closing, kNoThrow);
    (void)ec;
  }

  std::shared_ptr<WebSocket> socket_;
  asyncrt::CountedReceiver<StreamMessage> from_screen_;
  asyncrt::CountedSender<StreamMessage> to_screen_;
  asyncrt::CountedReceiver<ServiceEvent> events_;
  std::minstd_rand coin_;
  std::optional<asyncrt::Counted<StreamMessage>> pending_screen_;
  std::optional<asyncrt::Counted<ServiceEvent>> pending_service_;
};

// Runs for as long as both sides keep the stream open; ending it drops the
// connection and both queue ends.
asyncrt::Task<void> pump_screen_socket(std::shared_ptr<WebSocket> socket,
                                       asyncrt::CountedReceiver<StreamMessage> from_screen,
                                       asyncrt::CountedSender<StreamMessage> to_screen) {
  auto [events_in, events_out] = asyncrt::counted_channel<ServiceEvent>(to_screen.budget(), service_event_bytes);
  asio::co_spawn(co_await asio::this_coro::executor, read_service(socket, std::move(events_in)), asio::detached);
  Pump pump(std::move(socket), std::move(from_screen), std::move(to_screen), std::move(events_out));
  co_await pump.run();
}

// The outcome of the upgrade: the open WebSocket, or the close code of the refusal.
asyncrt::Task<std::variant<std::shared_ptr<WebSocket>, std::uint16_t>> open_service_socket(
    const ServiceTarget& target, const std::string& path, const BridgeHeaders& headers) {
  std::string host = socket_address_text(target.addr);
  auto socket = std::make_shared<WebSocket>(co_await asio::this_coro::executor);
  auto [connect_error] = co_await beast::get_lowest_layer(*socket).async_connect(target.addr, kNoThrow);
  if (connect_error) co_return kServiceDownCode;
  boost::system::error_code ignored;
  beast::get_lowest_layer(*socket).set_option(tcp::no_delay(true), ignored);
  socket->set_option(websocket::stream_base::decorator([&headers](websocket::request_type& request) {
    request.erase(beast::http::field::user_agent);
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  beast::http::response<beast::http::string_body> answer;
  auto [handshake_error] = co_await socket->async_handshake(answer, host, path, kNoThrow);
  if (!handshake_error) co_return socket;
  unsigned status = answer.result_int();
  if (handshake_error == websocket::error::upgrade_declined && status != 101 && status != 0)
    co_return static_cast<std::uint16_t>(std::min(4000u + status, 4999u));
  co_return kServiceDownCode;
}

}  // namespace

asyncrt::Task<relaykit::OpenedStream> bridge_screen(std::shared_ptr<const ServiceTarget> target,
                                                    relaykit::RemoteScreen screen, std::string path,
                                                    relaykit::StreamAccounts accounts) {
  std::string screen_id = screen.screen.id;
  std::string screen_name = screen.screen.name;
  if (!check_api_path(path) || !check_screen_id(screen_id)) co_return refused(kRefusedCode);
  if (!boost::urls::parse_uri("ws://" + socket_address_text(target->addr) + path)) co_return refused(kRefusedCode);
  BridgeHeaders headers = bridge_headers(target->remote_token, screen_id, screen_name);
  if (!std::ranges::all_of(headers, [](const auto& header) { return is_valid_header_value(header.second); }))
    co_return refused(kRefusedCode);

  auto opened = co_await open_service_socket(*target, path, headers);
  if (auto* code = std::get_if<std::uint16_t>(&opened)) co_return refused(*code);

  auto [stream, ends] = relaykit::stream_queues(accounts);
  asyncrt::spawn(co_await asio::this_coro::executor,
                 pump_screen_socket(std::get<std::shared_ptr<WebSocket>>(std::move(opened)), std::move(ends.from_host),
                                    std::move(ends.to_host)));
  co_return std::move(stream);
}

}  // namespace shell
