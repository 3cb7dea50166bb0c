// The multiplexer: a screen's requests and streams over its channel. Messages are read
// here, one after another in the connection's order and without waiting; each accepted
// request and stream then runs as its own task on the host's runtime.
#include "host/channel_messages.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstring>
#include <random>

#include "asyncrt/runtime.h"
#include "common/unicode.h"
#include "host/channel_frames.h"
#include "host/host.h"
#include "host/relay_send.h"
#include "host/remote_api.h"
#include "host/revoke.h"
#include "mux/channel_answer.h"
#include "mux/channel_headers.h"

namespace relaykit {

namespace {

using common::json::Value;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::size_t kRequestHeaderMembersMax = 64;
constexpr std::string_view kRevokedMessage = "This screen was removed on the computer.";
constexpr std::string_view kBadHeadersMessage = "The request's headers are not ones that may cross the channel.";

std::string text_member(const Value& message, const char* key, std::string_view fallback = "") {
  auto found = message.find(key);
  return found != message.end() && found->is_string() ? found->get<std::string>() : std::string(fallback);
}

bool true_member(const Value& message, const char* key) {
  auto found = message.find(key);
  return found != message.end() && found->is_boolean() && found->get<bool>();
}

// The low 32 bits of a whole number from 0 up; anything else is stream 0.
std::uint32_t stream_id(const Value& message) {
  auto found = message.find("sid");
  if (found == message.end() || !found->is_number_unsigned()) return 0;
  return static_cast<std::uint32_t>(found->get<std::uint64_t>());
}

// A screen's close code: 1000 to 4999 but 1005 and 1006, after taking it modulo 65536;
// anything else closes as 1000.
std::uint16_t close_code(const Value& message) {
  auto found = message.find("code");
  if (found == message.end() || !found->is_number_unsigned()) return 1000;
  auto code = static_cast<std::uint16_t>(found->get<std::uint64_t>());
  if (code < 1000 || code > 4999 || code == 1005 || code == 1006) return 1000;
  return code;
}

Value stream_close(std::uint32_t sid, std::uint16_t code, std::string_view reason) {
  return Value{{"t", "close"}, {"sid", sid}, {"code", code}, {"reason", reason}};
}

void build_channel_answer(Host& host, ScreenConnection& connection, const Value& id, const ScreenAnswer& answer,
                          HeaderList headers, bool rb64) {
  send_channel_json(host, connection,
                    [&](common::TextSink& sink) { write_channel_answer(id, answer, std::move(headers), rb64, sink); });
}

bool is_remote_api_path(std::string_view path) { return path == "/_remote" || path.starts_with("/_remote/"); }

// About what an answer takes on the relay link: its body, perhaps as base64, and the rest.
std::size_t answer_bytes(const ScreenAnswer& answer) { return answer.body.size() / 3 * 4 + 1024; }

constexpr std::string_view kTooManyRequestsMessage = "This screen has too many requests waiting; try again shortly.";

// A request goes to the application once it has its screen's turn and the link's (`turn`,
// when it had them as it was read). It counts (`held`) in its screen's account while it
// waits for them, in the link's from then until the application has answered, and its
// answer in the link's until it is queued; the turns go back with the answer, before it
// waits for room on the relay link. One whose connection ends while it waits is dropped.
asyncrt::Task<void> local_request_task(std::shared_ptr<Host> host, std::shared_ptr<ScreenConnection> connection,
                                       RemoteScreen screen, Value id, ScreenRequest request, HeaderList headers,
                                       bool rb64, std::optional<RequestTurn> turn, asyncrt::Budget::Room held) {
  if (is_remote_api_path(request.path)) {
    auto routed = route_remote_api(*host, screen.screen, request.method, request.path, request.body);
    build_channel_answer(*host, *connection, id, routed.answer, {}, rb64);
    if (routed.revoke_self) revoke_screen(*host, screen.screen.id, screen.screen.id);
    co_return;
  }
  auto app = host->config.app;
  if (!app) co_return;
  if (!turn) {
    turn = co_await take_request_turn(connection->request_turns, connection->load);
    if (!*turn) co_return;
    held = connection->load->held->hold(held.bytes());
  }
  AnsweredRequest answered;
  {
    auto request_held = std::move(held);
    auto taken = std::move(turn);
    answered = co_await app->request(std::move(screen), std::move(request), std::move(headers));
  }
  auto answer_held = connection->load->held->hold(answered.answer.body.size());
  auto room = co_await wait_for_relay_room(*host, connection->cid, answer_bytes(answered.answer));
  build_channel_answer(*host, *connection, id, answered.answer, std::move(answered.headers), rb64);
}

// The request's body from "b" and "b64"; nothing inside when there is none. A long body
// left in the message's buffer, not yet checked as UTF-8, becomes the body there, decoded
// in place.
std::expected<std::optional<Bytes>, BodyFault> request_body(ChannelMessage& message, bool b64) {
  if (auto span = message.body) {
    auto& text = message.text;
    if (b64) {
      auto decoded = decode_request_base64_in_place(std::move(text), span->offset, span->size);
      if (!decoded) return std::unexpected(decoded.error());
      return std::optional<Bytes>(std::move(*decoded));
    }
    if (!common::unicode::is_valid_utf8(
            std::string_view(reinterpret_cast<const char*>(text.data() + span->offset), span->size)))
      return std::unexpected(BodyFault::NotUtf8);
    std::memmove(text.data(), text.data() + span->offset, span->size);
    text.resize(span->size);
    return std::optional<Bytes>(std::move(text));
  }
  auto found = message.value.find("b");
  if (found == message.value.end() || found->is_null()) return std::optional<Bytes>{};
  auto written = found->is_string() ? std::string() : common::json::write(*found);
  std::string_view text = found->is_string() ? std::string_view(found->get_ref<const std::string&>()) : written;
  if (b64) {
    auto decoded = decode_request_base64(text);
    if (!decoded) return std::unexpected(BodyFault::NotBase64);
    return std::optional<Bytes>(std::move(*decoded));
  }
  return std::optional<Bytes>(Bytes(text.begin(), text.end()));
}

// The header list from "h", or the refusal that answers the request.
std::expected<HeaderList, ScreenAnswer> request_headers(const Value& message) {
  HeaderList headers;
  auto found = message.find("h");
  if (found == message.end() || found->is_null()) return headers;
  auto bad = std::unexpected(error_json(400, "bad_headers", kBadHeadersMessage));
  auto too_large = std::unexpected(error_json(431, "headers_too_large", kBadHeadersMessage));
  if (!found->is_object()) return bad;
  if (found->size() > kRequestHeaderMembersMax) return too_large;
  for (const auto& [name, value] : found->items()) {
    if (!value.is_string()) return bad;
    switch (filter_channel_headers(headers, name, value.get<std::string>())) {
      case HeaderOutcome::Added:
      case HeaderOutcome::Denied:
        break;
      case HeaderOutcome::BadName:
      case HeaderOutcome::BadValue:
        return bad;
      case HeaderOutcome::TooMany:
      case HeaderOutcome::TooLarge:
        return too_large;
    }
  }
  return headers;
}

void handle_request(Host& host, const std::shared_ptr<ScreenConnection>& connection, ChannelMessage& read) {
  const Value& message = read.value;
  Value id = message.contains("id") ? message["id"] : Value();
  bool rb64 = true_member(message, "rb64");
  ScreenRequest request;
  request.method = common::unicode::to_upper(text_member(message, "m", "GET"));
  request.path = text_member(message, "p");
  request.base64 = true_member(message, "b64");
  auto refuse = [&](const ScreenAnswer& answer) { build_channel_answer(host, *connection, id, answer, {}, rb64); };

  auto body = request_body(read, request.base64);
  // A body that is not UTF-8 makes the message no JSON text: ignored, as any such message.
  if (!body && body.error() == BodyFault::NotUtf8) return;
  if (!body) return refuse(error_json(400, "bad_body", "The body is not valid base64."));
  request.body = std::move(*body);
  auto headers = request_headers(message);
  if (!headers) return refuse(headers.error());
  auto screen = find_screen(host, connection->screen_id);
  if (!screen) return refuse(error_json(403, "revoked", kRevokedMessage));
  std::optional<RequestTurn> turn;
  if (!is_remote_api_path(request.path)) turn = try_request_turn(*connection->request_turns, *connection->load);
  if (!turn && !connection->account->below_limit())
    return refuse(error_json(429, "too_many_requests", kTooManyRequestsMessage));
  auto self = host.shared();
  if (!self) return;
  auto bytes = kRequestHeldBytes + (request.body ? request.body->size() : 0);
  auto held = turn ? connection->load->held->hold(bytes) : connection->account->hold(bytes);
  asyncrt::spawn(host.executor,
                 local_request_task(self, connection, RemoteScreen{std::move(*screen), host.weak()}, std::move(id),
                                    std::move(request), std::move(*headers), rb64, std::move(turn), std::move(held)));
}

// What a stream task sends toward the screen goes out only while the task owns the stream
// id: once the screen has closed it or reused the id, the application's late text and data
// are dropped, and the pump ends on the stream's own queue.
struct StreamTask {
  std::shared_ptr<Host> host;
  std::shared_ptr<ScreenConnection> connection;
  std::uint32_t sid;
  std::uint64_t serial;

  StreamOwner owner() const { return {sid, serial}; }

  void close_toward_screen(std::uint16_t code, std::string_view reason) {
    (void)send_channel_message_as(*host, *connection, owner(), stream_close(sid, code, reason), SlotAfterSend::Release);
  }

  // One message of the application; true when the stream is over.
  bool from_app(std::optional<StreamMessage> message) {
    if (!message) {
      close_toward_screen(1000, "");
      return true;
    }
    if (auto* text = std::get_if<StreamMessage::Text>(&message->value)) {
      (void)send_channel_message_as(*host, *connection, owner(), Value{{"t", "text"}, {"sid", sid}, {"d", text->text}},
                                    SlotAfterSend::Keep);
      return false;
    }
    if (auto* binary = std::get_if<StreamMessage::Binary>(&message->value)) {
      (void)send_stream_data_as(*host, *connection, owner(), binary->bytes);
      return false;
    }
    auto& close = std::get<StreamMessage::Close>(message->value);
    close_toward_screen(close.code, close.reason);
    return true;
  }

  // One message of the screen, passed on; true when the stream is over.
  static bool from_screen(std::optional<StreamMessage> message, const asyncrt::CountedSender<StreamMessage>& app) {
    if (!message) {
      (void)app.send(StreamMessage{StreamMessage::Close{1001, ""}});
      return true;
    }
    bool over = std::holds_alternative<StreamMessage::Close>(message->value);
    (void)app.send(std::move(*message));
    return over;
  }
};

// What the screen sent moves on into the application's queue, which counts it in the same
// account; what the application sent counts until it is queued for the relay.
asyncrt::Task<void> pump_stream(StreamTask& task, asyncrt::CountedReceiver<StreamMessage>& screen, AppStream& app) {
  std::minstd_rand coin(std::random_device{}());
  for (;;) {
    co_await (screen.wait_ready() || app.from_app.wait_ready());
    bool screen_first = coin() & 1;
    for (int turn = 0; turn < 2; ++turn) {
      bool take_screen = (turn == 0) == screen_first;
      if (take_screen) {
        if (auto message = screen.try_recv()) {
          if (StreamTask::from_screen(std::move(message->value), app.to_app)) co_return;
          break;
        }
        if (screen.is_finished()) {
          StreamTask::from_screen(std::nullopt, app.to_app);
          co_return;
        }
      } else {
        if (auto message = app.from_app.try_recv()) {
          auto room =
              co_await wait_for_relay_room(*task.host, task.connection->cid, stream_message_bytes(message->value));
          if (task.from_app(std::move(message->value))) co_return;
          break;
        }
        if (app.from_app.is_finished()) {
          task.from_app(std::nullopt);
          co_return;
        }
      }
    }
  }
}

asyncrt::Task<void> forward_stream_task(StreamTask task, RemoteScreen screen, std::string path, StreamAccounts accounts,
                                        asyncrt::CountedReceiver<StreamMessage> from_screen) {
  auto app = task.host->config.app;
  if (!app) co_return;
  auto opened = co_await app->open_stream(std::move(screen), std::move(path), std::move(accounts));
  if (auto* refused = std::get_if<StreamRefusal>(&opened)) {
    task.close_toward_screen(refused->code, refused->reason);
    co_return;
  }
  auto& accepted = std::get<AppStream>(opened);
  if (!send_channel_message_as(*task.host, *task.connection, task.owner(), Value{{"t", "opened"}, {"sid", task.sid}},
                               SlotAfterSend::Keep)) {
    (void)accepted.to_app.send(StreamMessage{StreamMessage::Close{1000, ""}});
    co_return;
  }
  co_await pump_stream(task, from_screen, accepted);
}

void handle_open(Host& host, const std::shared_ptr<ScreenConnection>& connection, std::uint64_t channel,
                 const Value& message) {
  auto sid = stream_id(message);
  auto path = text_member(message, "p");
  auto screen = find_screen(host, connection->screen_id);
  if (!screen) return send_channel_message(host, *connection, stream_close(sid, 4403, kRevokedMessage));
  if (path.starts_with("/_remote"))
    return send_channel_message(host, *connection, stream_close(sid, 4404, "No such stream."));
  auto serial = ++host.stream_counter;
  const auto& limits = connection->load->limits;
  StreamAccounts accounts{asyncrt::make_budget(limits.stream_bytes, connection->account),
                          asyncrt::make_budget(limits.stream_bytes, connection->load->held)};
  auto [sender, receiver] = asyncrt::counted_channel<StreamMessage>(accounts.to_app, stream_message_bytes);
  {
    // A channel that ends empties the table under this lock once its number has moved
    // on: a stream of an ended channel would be held open by its task for good.
    std::lock_guard lock(connection->streams_mutex);
    if (connection->channel.load() != channel) return;
    connection->streams.insert_or_assign(sid, StreamSlot{serial, std::move(sender)});
  }
  auto self = host.shared();
  if (!self) return;
  StreamTask task{self, connection, sid, serial};
  asyncrt::spawn(host.executor, forward_stream_task(std::move(task), RemoteScreen{std::move(*screen), host.weak()},
                                                    std::move(path), std::move(accounts), std::move(receiver)));
}

void handle_text(Host& host, ScreenConnection& connection, const Value& message) {
  deliver_stream_message(host, connection, stream_id(message),
                         StreamMessage{StreamMessage::Text{text_member(message, "d")}});
}

void handle_close(ScreenConnection& connection, const Value& message) {
  std::optional<StreamSlot> slot;
  {
    std::lock_guard lock(connection.streams_mutex);
    auto found = connection.streams.find(stream_id(message));
    if (found == connection.streams.end()) return;
    slot = std::move(found->second);
    connection.streams.erase(found);
  }
  (void)slot->queue.send(StreamMessage{StreamMessage::Close{close_code(message), text_member(message, "reason")}});
}

}  // namespace

void deliver_stream_message(Host& host, ScreenConnection& connection, std::uint32_t sid, StreamMessage message) {
  std::optional<StreamSlot> ended;
  {
    std::lock_guard lock(connection.streams_mutex);
    auto found = connection.streams.find(sid);
    if (found == connection.streams.end()) return;
    auto& queue = found->second.queue;
    if (queue.budget()->below_limit() && connection.account->below_limit()) {
      (void)queue.send(std::move(message));
      return;
    }
    ended = std::move(found->second);
    connection.streams.erase(found);
  }
  send_channel_message(host, connection, stream_close(sid, kStreamOverflowCode, kStreamOverflowReason));
  (void)ended->queue.send(StreamMessage{StreamMessage::Close{kStreamOverflowCode, std::string(kStreamOverflowReason)}});
}

void handle_channel_message(Host& host, const std::shared_ptr<ScreenConnection>& connection, std::uint64_t channel,
                            ChannelMessage read) {
  const Value& message = read.value;
  if (!message.is_object()) return;
  auto type = message.find("t");
  if (type == message.end() || !type->is_string()) return;
  const auto& t = type->get_ref<const std::string&>();
  if (t == "ping") return send_channel_message(host, *connection, Value{{"t", "pong"}});
  if (t == "req") return handle_request(host, connection, read);
  if (t == "open") return handle_open(host, connection, channel, message);
  if (t == "text") return handle_text(host, *connection, message);
  if (t == "close") return handle_close(*connection, message);
}

}  // namespace relaykit
