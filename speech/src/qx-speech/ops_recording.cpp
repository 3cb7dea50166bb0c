// The operations on the road of one dictation: open, append, tidy, finish,
// cancel and transcribe, with the request fields each one reads.
#include "qx-speech/operations.h"
#include "qx-speech/reply_records.h"
#include "qx-speech/service_error_reply.h"
#include "service/recording_ops.h"
#include "service/service.h"

namespace speech {
namespace {

// Turns the outcome of a service call into the handler's result: a ServiceError is mapped by
// to_protocol_error, and a value goes through the to_json overload for its type. T therefore needs
// such an overload.
template <typename T>
OpResult answer(std::expected<T, ServiceError> result) {
  if (!result) return std::unexpected(to_protocol_error(result.error()));
  return to_json(*result);
}

// The recording id and the owner, which every operation on a recording reads first.
struct RecordingFields {
  std::string id;
  std::string owner;
};

// Checks "recording" before "owner" and stops at the first failure, so a request lacking both is
// told only about "recording".
std::expected<RecordingFields, ProtocolError> recording_fields(const Json& request) {
  auto id = required_text(request, "recording");
  if (!id) return std::unexpected(id.error());
  auto owner = required_text(request, "owner");
  if (!owner) return std::unexpected(owner.error());
  return RecordingFields{std::move(*id), std::move(*owner)};
}

OpResult open_op(Server& server, const Json& request, const CancelTokenPtr&) {
  auto owner = required_text(request, "owner");
  if (!owner) return std::unexpected(owner.error());
  // The space is resolved only once the owner has been read, so a request without an owner fails
  // before any space is looked up.
  auto id = ops::open(*server.service, *owner, resolve_space(server, request));
  if (!id) return std::unexpected(to_protocol_error(id.error()));
  return Json{{"recording", *id}};
}

OpResult append_op(Server& server, const Json& request, const CancelTokenPtr&) {
  auto fields = recording_fields(request);
  if (!fields) return std::unexpected(fields.error());
  // Decoded after the id and owner, so a request with a missing id and bad audio reports the id.
  auto samples = pcm_samples(request);
  if (!samples) return std::unexpected(samples.error());
  return answer(ops::append(*server.service, fields->id, fields->owner, *samples));
}

OpResult tidy_op(Server& server, const Json& request, const CancelTokenPtr& cancel) {
  auto fields = recording_fields(request);
  if (!fields) return std::unexpected(fields.error());
  // The one operation here that hands its cancel token on; the other handlers leave theirs
  // unnamed.
  return answer(ops::tidy(*server.service, fields->id, fields->owner, cancel));
}

OpResult finish_op(Server& server, const Json& request, const CancelTokenPtr&) {
  auto fields = recording_fields(request);
  if (!fields) return std::unexpected(fields.error());
  // Only a literal false for "tidy" switches tidying off; a missing field or a value such as "no"
  // counts as true.
  return answer(ops::finish(*server.service, fields->id, fields->owner, flag_default_true(request, "tidy")));
}

OpResult cancel_op(Server& server, const Json& request, const CancelTokenPtr&) {
  auto fields = recording_fields(request);
  if (!fields) return std::unexpected(fields.error());
  // Success has no value to put in the reply, so this skips answer(), which would dereference the
  // result, and replies with an empty object.
  auto done = ops::cancel(*server.service, fields->id, fields->owner);
  if (!done) return std::unexpected(to_protocol_error(done.error()));
  return Json::object();
}

// Needs neither a recording id nor an owner, as the request itself brings all the samples.
OpResult transcribe_op(Server& server, const Json& request, const CancelTokenPtr&) {
  auto samples = pcm_samples(request);
  if (!samples) return std::unexpected(samples.error());
  bool tidy = flag_default_true(request, "tidy");
  return answer(ops::transcribe(*server.service, *samples, tidy, resolve_space(server, request)));
}

}  // namespace

void register_recording_ops(OpTable& ops) {
  ops.add("open", open_op);
  ops.add("append", append_op);
  ops.add("tidy", tidy_op);
  ops.add("finish", finish_op);
  ops.add("cancel", cancel_op);
  ops.add("transcribe", transcribe_op);
}

}  // namespace speech
