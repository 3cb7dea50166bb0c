// The fixed prompts of the rewrite and the correct-only tidy-up passes.
#pragma once

#include <string_view>

namespace speech {

// Turns a dictation into the message the speaker meant to type.
extern const std::string_view REWRITE_PROMPT;
// Fixes only what the recogniser got wrong.
extern const std::string_view CORRECT_PROMPT;

}  // namespace speech
