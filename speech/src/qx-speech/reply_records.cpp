/*
 * Turns the service's result records into the JSON that replies and events carry. Small records
 * become JSON values, and a status is dispatched on its variant to the form of its state. The
 * learn result is written straight to a sink instead, so its key order, commas and escaping are
 * handled here by hand.
 */
#include "qx-speech/reply_records.h"

namespace speech {
namespace {

using common::json::Value;

Value text_or_null(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

// One overload for each state of the status variant, so that std::visit picks the form by type.
struct StatusToJson {
  Value operator()(const StatusMissing& s) const {
    return {{"packed", s.packed}, {"size", s.size}, {"state", "missing"}};
  }
  Value operator()(const StatusDownloading& s) const {
    return {{"done", s.done}, {"state", "downloading"}, {"total", s.total}};
  }
  Value operator()(const StatusVerifying&) const { return {{"state", "verifying"}}; }
  Value operator()(const StatusLoading&) const { return {{"state", "loading"}}; }
  Value operator()(const StatusError& s) const { return {{"message", s.message}, {"state", "error"}}; }
  Value operator()(const StatusReady& s) const {
    Value v = {{"live", s.live ? "stream" : "aed"}, {"loaded", s.loaded}, {"state", "ready"}};
    // The upgrade is a variant of states too, so the same visitor writes it as a nested object,
    // such as {"state":"verifying"} inside the ready status.
    if (s.upgrade) v["upgrade"] = std::visit(*this, *s.upgrade);
    return v;
  }
};

}  // namespace

const char* piece_state_name(PieceState state) {
  switch (state) {
    case PieceState::Final:
      return "final";
    case PieceState::Writing:
      return "writing";
    case PieceState::Live:
      return "live";
  }
  // Reached only by a value outside the three enumerators; it keeps the function from running off
  // its end.
  return "final";
}

// The piece's index goes out under the key "id". The start is widened from float, so 2.0f is
// written as 2.0.
Value to_json(const Piece& piece) {
  Value value = Value::object();
  value["id"] = piece.index;
  value["start"] = common::json::from_float(piece.start);
  value["state"] = piece_state_name(piece.state);
  value["text"] = piece.text;
  return value;
}

Value to_json(const AppendReply& reply) {
  Value parts = Value::array();
  for (const Piece& piece : reply.parts) parts.push_back(to_json(piece));
  Value value = Value::object();
  value["live"] = reply.live ? "stream" : "aed";
  value["partial"] = reply.partial;
  value["parts"] = std::move(parts);
  value["quiet"] = common::json::from_float(reply.quiet);
  value["seconds"] = common::json::from_float(reply.seconds);
  value["settled"] = reply.settled;
  value["text"] = reply.text;
  return value;
}

Value to_json(const TidyReply& reply) {
  Value value = Value::object();
  value["heard"] = reply.heard;
  value["text"] = reply.text;
  value["tidied"] = reply.tidied;
  return value;
}

Value to_json(const FinishResult& result) {
  Value out = Value::object();
  out["fixed"] = result.fixed;
  // The key is kept when there is no text, with null as its value, so a client can always look for
  // it.
  out["said"] = text_or_null(result.said);
  out["seconds"] = common::json::from_float(result.seconds);
  out["text"] = result.text;
  out["tidied"] = result.tidied;
  return out;
}

// The literal parts must keep the keys in byte order, since no object sorts them here. Heard,
// meant and skipped texts go through the JSON string writer, which adds the quotes and escapes.
void write_learn_result(const LearnResult& result, common::TextSink& sink) {
  sink.append(R"({"candidates":)");
  sink.append(std::to_string(result.candidates));
  sink.append(R"(,"pairs":[)");
  bool first = true;
  for (HeardMeantView pair : result.pairs) {
    // The comma belongs to the start of every pair but the first, so no pairs give [] and two give
    // [{…},{…}].
    sink.append(first ? R"({"heard":)" : R"(,{"heard":)");
    first = false;
    common::json::write_string_to(pair.heard, sink);
    sink.append(R"(,"meant":)");
    common::json::write_string_to(pair.meant, sink);
    sink.append("}");
  }
  sink.append(R"(],"skipped":)");
  if (result.skipped) {
    common::json::write_string_to(*result.skipped, sink);
  } else {
    sink.append("null");
  }
  sink.append("}");
}

Value status_json(const Status& status) { return std::visit(StatusToJson{}, status); }

}  // namespace speech
