// Op learn: finds the misheard words in the person's edits and, when the
// request asks for the local store, keeps them in the local vocabulary file.
#include "learn/learn_from_edits.h"
#include "qx-speech/operations.h"
#include "qx-speech/reply_records.h"
#include "qx-speech/spaces.h"
#include "vocab/local_file.h"

namespace speech {
namespace {

// Only the exact text "local" asks for the local store.
bool asks_for_local_store(const Json& request) {
  const auto store = request.find("store");
  return store != request.end() && store->is_string() && store->get_ref<const std::string&>() == "local";
}

OpResult learn(Server& server, const Json& request, const CancelTokenPtr& cancel) {
  const SpaceContext context = resolve_space(server, request);
  auto before = required_text(request, "before");
  if (!before) return std::unexpected(before.error());
  auto after = required_text(request, "after");
  if (!after) return std::unexpected(after.error());

  LearnResult result = learn_from_edits(*context.fast_model, *before, *after, cancel);
  // With "local" but no --local-vocab nothing is stored, and that is no error.
  if (asks_for_local_store(request) && server.local_vocab) {
    if (auto stored = add_learned_pairs(*server.local_vocab, result.pairs); !stored) {
      return std::unexpected(ProtocolError::disk(stored.error().message()));
    }
  }
  return ResultRecord::written(
      [result = std::move(result)](common::TextSink& sink) { write_learn_result(result, sink); });
}

}  // namespace

void register_learn_ops(OpTable& ops) { ops.add("learn", learn); }

}  // namespace speech
