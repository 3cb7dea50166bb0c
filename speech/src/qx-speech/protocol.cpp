/*
 * Builds the replies and events sent to the client and reads checked fields out of requests.
 * Replies come in two forms, as a Json value or directly as a finished line of text, with the same
 * members in the same order. The field readers all go through member_or_null, so a request that is
 * not an object behaves like one with no fields.
 */
#include "qx-speech/protocol.h"

#include "common/base64.h"

namespace speech {

Json success_reply(Json id, Json result) {
  Json reply = Json::object();
  reply["id"] = std::move(id);
  reply["ok"] = true;
  reply["result"] = std::move(result);
  return reply;
}

Json failure_reply(Json id, const ProtocolError& error) {
  Json reply = Json::object();
  reply["error"] = error.to_json();
  reply["id"] = std::move(id);
  reply["ok"] = false;
  return reply;
}

// `id_text` is inserted unescaped, so it must already be JSON text: 7 gives
// {"id":7,"ok":true,"result":...}, while a string id must bring its quotes.
std::string success_reply_line(std::string_view id_text, const ResultRecord& result) {
  constexpr std::string_view kEnd = "}\n";
  std::string line;
  line.reserve(128);
  line.append(R"({"id":)").append(id_text).append(R"(,"ok":true,"result":)");
  result.append_to(line, kEnd.size());
  line.append(kEnd);
  return line;
}

std::string failure_reply_line(std::string_view id_text, const ProtocolError& error) {
  std::string line;
  line.reserve(160);
  line.append(R"({"error":)");
  common::json::append(line, error.to_json());
  line.append(R"(,"id":)").append(id_text).append(",\"ok\":false}\n");
  return line;
}

Json ready_event() { return Json{{"event", "ready"}, {"version", kVersion}}; }

Json status_event(Json status) {
  Json event = Json::object();
  event["event"] = "status";
  event["status"] = std::move(status);
  return event;
}

const Json& member_or_null(const Json& request, std::string_view field) {
  // Static, so the reference returned for a missing field stays valid. Otherwise the reference
  // points into `request`, which must outlive it.
  static const Json kNull;
  if (!request.is_object()) return kNull;
  auto it = request.find(field);
  return it == request.end() ? kNull : *it;
}

std::expected<std::string, ProtocolError> required_text(const Json& request, std::string_view field) {
  const Json& value = member_or_null(request, field);
  // A missing field, a null and a number all give the same error; an empty string is accepted.
  if (!value.is_string()) return std::unexpected(ProtocolError::missing(field));
  return value.get_ref<const std::string&>();
}

bool flag_default_true(const Json& request, std::string_view field) {
  const Json& value = member_or_null(request, field);
  return !(value.is_boolean() && !value.get<bool>());
}

std::expected<std::vector<std::int16_t>, ProtocolError> pcm_samples(const Json& request) {
  auto text = required_text(request, "pcm");
  if (!text) return std::unexpected(text.error());
  auto bytes = common::decode_base64(*text);
  if (!bytes) return std::unexpected(ProtocolError::pcm_not_base64());
  // Two bytes make one sample and an odd last byte is dropped: 5 bytes give 2 samples.
  std::vector<std::int16_t> samples(bytes->size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    auto low = static_cast<std::uint16_t>((*bytes)[2 * i]);
    auto high = static_cast<std::uint16_t>((*bytes)[2 * i + 1]);
    // The low byte comes first: 0x34 0x12 gives 0x1234, or 4660, and 0x00 0x80 gives -32768.
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
  }
  return samples;
}

}  // namespace speech
