// The seam between relaykit and the application: screen requests and streams outside
// /_remote go to an AppHandler (the shell implements it on the local service).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "asyncrt/budget.h"
#include "asyncrt/counted.h"
#include "asyncrt/runtime.h"
#include "common/json.h"
#include "crypto/secret.h"
#include "handler/screen.h"

namespace relaykit {

class Host;

// Ordered (name, value) pairs, names lower-case and unique; at most 32 entries and
// 8192 bytes of names and values. Filled only through the channel header rule.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ScreenRequest {
  std::string method;  // upper-cased
  std::string path;
  std::optional<Bytes> body;
  bool base64 = false;  // the body came as base64
};

struct ScreenAnswer {
  Bytes body;
  std::optional<std::string> content_type;
  std::uint16_t status = 200;
};

struct AnsweredRequest {
  ScreenAnswer answer;
  HeaderList headers;
};

// The screen a request or stream comes from: its record as stored at the time of the
// message, and the host (which may be gone by the time the application looks).
struct RemoteScreen {
  Screen screen;
  std::weak_ptr<Host> host;
};

// One item of a stream queue, in either direction.
struct StreamMessage {
  struct Text {
    std::string text;
  };
  struct Binary {
    Bytes bytes;
  };
  struct Close {
    std::uint16_t code = 1000;
    std::string reason;
  };
  std::variant<Text, Binary, Close> value;
};

// About what one stream message takes beside its text or bytes.
constexpr std::size_t kStreamMessageHeldBytes = 64;

// The bytes a stream message counts for while it waits.
inline std::size_t stream_message_bytes(const StreamMessage& message) {
  if (const auto* text = std::get_if<StreamMessage::Text>(&message.value))
    return text->text.size() + kStreamMessageHeldBytes;
  if (const auto* binary = std::get_if<StreamMessage::Binary>(&message.value))
    return binary->bytes.size() + kStreamMessageHeldBytes;
  return std::get<StreamMessage::Close>(message.value).reason.size() + kStreamMessageHeldBytes;
}

// The host's accounts of one stream, which its two queues count in: what waits toward
// the application, and what waits toward the screen. The application reads no more from
// the stream's source while `to_screen` (or an account above it) is at its limit
// (CountedSender::room).
struct StreamAccounts {
  std::shared_ptr<asyncrt::Budget> to_app;
  std::shared_ptr<asyncrt::Budget> to_screen;
};

// The host's ends of an accepted stream: what the host sends toward the application,
// and what the application sends toward the screen.
struct AppStream {
  asyncrt::CountedSender<StreamMessage> to_app;
  asyncrt::CountedReceiver<StreamMessage> from_app;
};

// The application's ends of the same two queues.
struct AppStreamEnds {
  asyncrt::CountedReceiver<StreamMessage> from_host;
  asyncrt::CountedSender<StreamMessage> to_host;
};

// The two queues of a stream, counted in its accounts.
inline std::pair<AppStream, AppStreamEnds> stream_queues(const StreamAccounts& accounts) {
  auto [to_app, from_host] = asyncrt::counted_channel<StreamMessage>(accounts.to_app, stream_message_bytes);
  auto [to_host, from_app] = asyncrt::counted_channel<StreamMessage>(accounts.to_screen, stream_message_bytes);
  return {AppStream{std::move(to_app), std::move(from_app)}, AppStreamEnds{std::move(from_host), std::move(to_host)}};
}

struct StreamRefusal {
  std::uint16_t code = 4000;
  std::string reason;
};

using OpenedStream = std::variant<AppStream, StreamRefusal>;

// Called from the host's tasks on the shared runtime; must be thread-safe. Every
// request completes with an answer: failures of the application become answers.
class AppHandler {
 public:
  virtual ~AppHandler() = default;
  // `request` with an empty header list, without the answer's headers. The host itself never calls it.
  virtual asyncrt::Task<ScreenAnswer> get(RemoteScreen screen, ScreenRequest request) {
    HeaderList none;  // not a temporary: gcc 12 may destroy a temporary of a co_await twice
    auto answered = co_await this->request(std::move(screen), std::move(request), std::move(none));
    co_return std::move(answered.answer);
  }
  virtual asyncrt::Task<AnsweredRequest> request(RemoteScreen screen, ScreenRequest request, HeaderList headers) = 0;
  // An accepted stream's queues are made with stream_queues(accounts).
  virtual asyncrt::Task<OpenedStream> open_stream(RemoteScreen screen, std::string path, StreamAccounts accounts) = 0;
};

// An answer with the JSON body {"error": code, "message": message}.
inline ScreenAnswer error_json(std::uint16_t status, std::string_view code, std::string_view message) {
  common::json::Value body = common::json::Value::object();
  body["error"] = code;
  body["message"] = message;
  auto text = common::json::write(body);
  return ScreenAnswer{Bytes(text.begin(), text.end()), "application/json", status};
}

}  // namespace relaykit
