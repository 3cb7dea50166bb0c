// One tidy-up pass: the dictation is wrapped in a small markup, sent under a
// system prompt made of a fixed prompt and the space's terms, and the cleaned
// answer is used only when its language and length are plausible.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cancel/cancel_token.h"
#include "claude/fast_model.h"
#include "tidy/space_context.h"

namespace speech {

// Longest dictation, in Unicode scalar values, that is sent to the fast model.
inline constexpr std::size_t kMaxTidyCharacters = 4000;

// Why a pass did not use an answer.
struct Verdict {
  enum class Kind { Cancelled, Rejected, NotSent, Failed };
  Kind kind = Kind::Failed;
  // Rejected: "wrong language" or "implausible length"; Failed: the AskError's display text.
  std::string text;

  static Verdict cancelled() { return {Kind::Cancelled, {}}; }
  static Verdict rejected(std::string reason) { return {Kind::Rejected, std::move(reason)}; }
  static Verdict not_sent() { return {Kind::NotSent, {}}; }
  static Verdict failed(std::string why) { return {Kind::Failed, std::move(why)}; }
  bool operator==(const Verdict&) const = default;
};

// The result of one pass.
struct TidyOutcome {
  // The cleaned answer when accepted; otherwise the dictation as given
  // (empty for a dictation that is empty after trimming).
  std::string text;
  // Absent when the answer was accepted, and for an empty dictation.
  std::optional<Verdict> verdict;
  bool tidied = false;
};

// The space's names, terms and learned pairs as prompt lines; only the
// non-empty lists give a line.
std::vector<std::string> context_lines(const SpaceContext& context);

// The prompt with the context lines placed just before its last line.
std::string system_prompt(std::string_view prompt, const SpaceContext& context);

// Strips white space, a code fence, the dictation tags and one pair of
// quotation marks that the fast model may have wrapped around its answer.
std::string clean_answer(std::string_view answer);

// Why a cleaned answer is not usable for this dictation, or nothing when it is.
// `rewrite` selects the rewrite pass's length bounds.
std::optional<std::string> reject_reason(std::string_view dictation, std::string_view answer, bool rewrite);

// The outcome that hands the dictation back unchanged.
TidyOutcome not_tidied(std::string_view text, Verdict verdict);

// Never fails: every failure of the fast model ends as a verdict.
TidyOutcome tidy_pass(FastModel& fast_model, std::string_view prompt, std::string_view text,
                      const SpaceContext& context, bool rewrite, const CancelTokenPtr& cancel);

}  // namespace speech
