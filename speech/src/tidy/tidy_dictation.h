// The tidy-up of a finished dictation: a rewrite pass and, when its answer is
// rejected, a correct-only pass; with the tidy option off the correct-only pass alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tidy/space_context.h"
#include "tidy/tidy_pass.h"

namespace speech {

// The reply of ops finish and transcribe.
struct FinishResult {
  std::string text;     // handed back to the speaker
  bool fixed = false;   // the answer of the last pass was used
  bool tidied = false;  // a rewrite answer was used and differs from the dictation
  // The dictation as given, only when a rewrite answer was used and differs from it.
  std::optional<std::string> said;
  float seconds = 0;  // the recording's length, passed through
};

// Never fails. `pause_outcome`, when given, is an accepted rewrite outcome of
// the same text and takes the place of the rewrite pass.
FinishResult tidy_dictation(const SpaceContext& context, std::string_view text, float seconds, bool tidy,
                            std::optional<TidyOutcome> pause_outcome = std::nullopt);

}  // namespace speech
