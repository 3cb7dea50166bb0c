/*
 * Answers requests and streams with data a test can predict, so that a difference at the far end
 * points to the path between. A request is answered in one go, from its path or by describing the
 * request itself. A stream is split into two ends: open_stream hands one back to the caller and
 * leaves the other to a spawned echo task. That task runs until the host's side closes or its
 * queue ends, and then makes a single report.
 */
#include "echo_app.h"

#include "common/base64.h"

namespace e2e {

namespace {

using common::json::Value;
using relaykit::StreamMessage;

relaykit::Bytes bytes_of_text(const std::string& text) { return relaykit::Bytes(text.begin(), text.end()); }

Value request_value(const relaykit::ScreenRequest& request, const relaykit::HeaderList& headers) {
  // An array of pairs keeps the order of the headers and repeated names, which an object keyed by
  // name would lose.
  Value pairs = Value::array();
  for (const auto& [name, value] : headers) pairs.push_back(Value::array({name, value}));
  return Value{{"base64", request.base64},
               {"body", request.body ? Value(common::encode_base64(*request.body)) : Value()},
               {"headers", pairs},
               {"method", request.method},
               {"path", request.path}};
}

// Byte i of a large answer: the top byte of Knuth's multiplicative hash of i, so that
// pieces out of order or repeated never read alike.
std::uint8_t large_answer_byte(std::size_t i) {
  // The cast reduces the product mod 2^32 before the shift takes its top byte. For i = 1 the
  // product is 0x9e3779b1, giving 0x9e; for i = 2 it is 0x13c6ef362, cut to 0x3c6ef362, giving
  // 0x3c.
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(i * 2654435761u) >> 24);
}

}  // namespace

asyncrt::Task<relaykit::AnsweredRequest> EchoApp::request(relaykit::RemoteScreen, relaykit::ScreenRequest request,
                                                          relaykit::HeaderList headers) {
  if (request.path.starts_with("/large/")) {
    // 7 is the length of "/large/", so "/large/300" makes a body of 300 bytes. std::stoul throws
    // when no number follows.
    relaykit::Bytes body(std::stoul(request.path.substr(7)));
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = large_answer_byte(i);
    co_return relaykit::AnsweredRequest{relaykit::ScreenAnswer{std::move(body), "application/octet-stream", 200}, {}};
  }
  if (request.path == "/bytes") {
    relaykit::ScreenAnswer answer{relaykit::Bytes{0xff, 0xfe, 'o', 'k'}, std::nullopt, 200};
    co_return relaykit::AnsweredRequest{std::move(answer), {{"content-type", "application/x-raw"}}};
  }
  auto text = common::json::write(request_value(request, headers));
  relaykit::ScreenAnswer answer{bytes_of_text(text), "application/json", 200};
  co_return relaykit::AnsweredRequest{std::move(answer), {{"x-echo", "1"}}};
}

asyncrt::Task<relaykit::OpenedStream> EchoApp::open_stream(relaykit::RemoteScreen, std::string path,
                                                           relaykit::StreamAccounts accounts) {
  if (path == "/refuse") co_return relaykit::OpenedStream{relaykit::StreamRefusal{4401, "Not here."}};
  auto [stream, ends] = relaykit::stream_queues(accounts);
  // Echo runs as a task of its own on the caller's executor, so the stream can be returned at
  // once. The task reads report_ through this object, which must therefore outlive it.
  asyncrt::spawn(co_await boost::asio::this_coro::executor, echo(path, std::move(ends)));
  co_return relaykit::OpenedStream{std::move(stream)};
}

asyncrt::Task<void> EchoApp::echo(std::string path, relaykit::AppStreamEnds ends) {
  auto& in = ends.from_host;
  auto& out = ends.to_host;
  Value closed{{"event", "appStreamClosed"}, {"path", path}, {"code", nullptr}, {"reason", nullptr}};
  // An empty item means the queue ended without a close, and leaves code and reason null. After
  // "bye" the loop reads on, so the report still waits for the host's side to end.
  while (auto item = co_await in.recv()) {
    auto* message = &item->value;
    if (auto* text = std::get_if<StreamMessage::Text>(&message->value)) {
      if (text->text == "bye") {
        (void)out.send(StreamMessage{StreamMessage::Close{4000, "done"}});
      } else {
        (void)out.send(StreamMessage{StreamMessage::Text{"echo:" + text->text}});
      }
    } else if (auto* binary = std::get_if<StreamMessage::Binary>(&message->value)) {
      (void)out.send(StreamMessage{StreamMessage::Binary{std::move(binary->bytes)}});
    } else {
      // Text and binary are ruled out above, so what remains is a close.
      const auto& close = std::get<StreamMessage::Close>(message->value);
      closed["code"] = close.code;
      closed["reason"] = close.reason;
      break;
    }
  }
  report_(closed);
}

}  // namespace e2e
