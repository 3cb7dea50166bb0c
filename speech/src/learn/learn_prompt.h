// The system prompt that asks the fast model which edits fixed misheard words.
#pragma once

#include <string_view>

namespace speech {

extern const std::string_view LEARN_PROMPT;

}  // namespace speech
