/*
 * Turns the base64 text of a request into bytes and writes an answer as one JSON message. Both
 * decoders strip the text with the same helper, so they agree on what they accept. The writer
 * streams the body first and then appends the other members, serialized as one object.
 */
#include "mux/channel_answer.h"

#include <algorithm>

#include "common/base64.h"
#include "common/unicode.h"

namespace relaykit {

namespace {

// The symbols of a request body: white space around them and the padding dropped.
std::string_view request_symbols(std::string_view text) {
  // White space goes first, since padding can only be seen once it is last: "aGk=\n" becomes
  // "aGk=", then "aGk".
  auto trimmed = common::unicode::trim(text);
  while (!trimmed.empty() && trimmed.back() == '=') trimmed.remove_suffix(1);
  return trimmed;
}

}  // namespace

std::optional<Bytes> decode_request_base64(std::string_view text) {
  auto symbols = request_symbols(text);
  // Room for the largest result: 3 bytes for each full group of 4 symbols and up to 2 for the
  // rest. "aGk" gets 0 + 2 bytes, just enough for "hi".
  Bytes out(symbols.size() / 4 * 3 + 2);
  auto size = common::decode_base64_symbols(symbols, out.data());
  if (!size) return std::nullopt;
  out.resize(*size);
  return out;
}

std::expected<Bytes, BodyFault> decode_request_base64_in_place(Bytes buffer, std::size_t offset, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(buffer.data() + offset), size);
  auto symbols = request_symbols(text);
  // Source and target may overlap because 4 symbols shrink to 3 bytes, so writing from the start
  // does not overtake reading.
  auto decoded = common::decode_base64_symbols(symbols, buffer.data());
  if (!decoded) {
    // The white space trimmed in front is whole code points, the symbols before the stop
    // are ASCII; the rest is as it came.
    auto rest = text.substr(static_cast<std::size_t>(symbols.data() - text.data()) + decoded.error());
    return std::unexpected(common::unicode::is_valid_utf8(rest) ? BodyFault::NotBase64 : BodyFault::NotUtf8);
  }
  buffer.resize(*decoded);
  return buffer;
}

void write_channel_answer(const common::json::Value& id, const ScreenAnswer& answer, HeaderList headers, bool rb64,
                          common::TextSink& sink) {
  std::optional<std::string> header_type;
  // An exact comparison, so names must already be lower-case. A second "content-type" stays in the
  // list and goes out under "h".
  auto found = std::find_if(headers.begin(), headers.end(), [](const auto& h) { return h.first == "content-type"; });
  if (found != headers.end()) {
    header_type = std::move(found->second);
    headers.erase(found);
  }
  // Every member but "b", whose key sorts before all of theirs.
  common::json::Value members{{"t", "res"}, {"id", id}, {"s", answer.status}};
  std::string_view body(reinterpret_cast<const char*>(answer.body.data()), answer.body.size());
  bool text = common::unicode::is_valid_utf8(body);
  if (!text && rb64) members["b64"] = true;
  if (auto type = answer.content_type ? answer.content_type : header_type) members["ct"] = *type;
  if (!headers.empty()) {
    common::json::Value h = common::json::Value::object();
    for (auto& [name, value] : headers) h[name] = std::move(value);
    members["h"] = std::move(h);
  }

  sink.append(R"({"b":)");
  if (text) {
    common::json::write_string_to(body, sink);
  } else if (rb64) {
    sink.append("\"");
    common::encode_base64_to(answer.body, sink);
    sink.append("\"");
  } else {
    common::json::write_string_to(common::unicode::to_valid_utf8(body), sink);
  }
  sink.append(",");
  // The opening brace is cut off because the object was opened before "b". An empty body with id 7
  // and status 200 gives {"b":"" then a comma, then "id":7,"s":200,"t":"res"}.
  sink.append(std::string_view(common::json::write(members)).substr(1));
}

}  // namespace relaykit
