// The finish-time tidy-up and the JSON form of its result.
#include "tidy/tidy_dictation.h"

#include "common/unicode.h"
#include "tidy/prompts.h"

namespace speech {
namespace {

FinishResult correct_only(const SpaceContext& context, std::string_view text, float seconds,
                          const CancelTokenPtr& cancel) {
  TidyOutcome outcome = tidy_pass(*context.fast_model, CORRECT_PROMPT, text, context, false, cancel);
  return FinishResult{std::move(outcome.text), outcome.tidied, false, std::nullopt, seconds};
}

}  // namespace

FinishResult tidy_dictation(const SpaceContext& context, std::string_view text, float seconds, bool tidy,
                            std::optional<TidyOutcome> pause_outcome) {
  if (common::unicode::trim(text).empty()) return FinishResult{{}, false, false, std::nullopt, seconds};
  // Nothing else holds this token: the passes end by an answer or by the fast model's time limits.
  const CancelTokenPtr cancel = CancelToken::make();
  if (!tidy) return correct_only(context, text, seconds, cancel);

  TidyOutcome outcome = pause_outcome ? std::move(*pause_outcome)
                                      : tidy_pass(*context.fast_model, REWRITE_PROMPT, text, context, true, cancel);
  if (outcome.verdict && outcome.verdict->kind == Verdict::Kind::Rejected) {
    return correct_only(context, text, seconds, cancel);
  }
  FinishResult result{std::move(outcome.text), outcome.tidied, false, std::nullopt, seconds};
  if (outcome.tidied && result.text != text) {
    result.said = std::string(text);
    result.tidied = true;
  }
  return result;
}

}  // namespace speech
