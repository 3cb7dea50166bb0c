#include "mux/channel_answer.h"

#include <algorithm>

#include "common/base64.h"
#include "common/unicode.h"

namespace relaykit {

std::optional<Bytes> decode_request_base64(std::string_view text) {
  auto trimmed = common::unicode::trim(text);
  while (!trimmed.empty() && trimmed.back() == '=') trimmed.remove_suffix(1);
  std::string url(trimmed);
  for (auto& c : url) {
    if (c == '-' || c == '_') return std::nullopt;  // not of the standard alphabet
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return common::decode_base64url(url, common::TrailingBits::Ignore);
}

common::json::Value channel_answer_message(const common::json::Value& id, const ScreenAnswer& answer,
                                           HeaderList headers, bool rb64) {
  std::optional<std::string> header_type;
  auto found = std::find_if(headers.begin(), headers.end(), [](const auto& h) { return h.first == "content-type"; });
  if (found != headers.end()) {
    header_type = std::move(found->second);
    headers.erase(found);
  }
  common::json::Value message{{"t", "res"}, {"id", id}, {"s", answer.status}};
  std::string_view body(reinterpret_cast<const char*>(answer.body.data()), answer.body.size());
  if (common::unicode::is_valid_utf8(body)) {
    message["b"] = body;
  } else if (rb64) {
    message["b"] = common::encode_base64(answer.body);
    message["b64"] = true;
  } else {
    message["b"] = common::unicode::to_valid_utf8(body);
  }
  if (auto type = answer.content_type ? answer.content_type : header_type) message["ct"] = *type;
  if (!headers.empty()) {
    common::json::Value h = common::json::Value::object();
    for (auto& [name, value] : headers) h[name] = std::move(value);
    message["h"] = std::move(h);
  }
  return message;
}

}  // namespace relaykit
