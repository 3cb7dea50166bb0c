// The tokens that edits are compared by: words of letters and digits, and
// single CJK characters, each keyed by its lower-cased text.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace speech {

struct EditToken {
  std::string key;        // the token's text, lower-cased
  std::size_t start = 0;  // byte offset in its text
  std::size_t end = 0;    // exclusive
  bool cjk = false;       // one CJK character
};

// Alphabetic or a number (Nd, Nl, No), and not CJK.
bool is_word_char(char32_t c);

std::vector<EditToken> edit_tokens(std::string_view text);

// The stretch of the text from the first token's start to the last token's end.
std::string_view token_span(std::string_view text, std::span<const EditToken> tokens);

}  // namespace speech
