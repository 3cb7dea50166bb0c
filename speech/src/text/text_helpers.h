// Small pure functions on UTF-8 text shared by recognition and tidy-up: the
// CJK test, the clean-up of streaming text, the joining of recognised pieces
// and the word splitter of the hotword builder.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace speech {

// U+3400–U+4DBF, U+4E00–U+9FFF, U+F900–U+FAFF, U+20000–U+323AF: the only
// ranges any CJK test of the engine uses.
bool is_cjk(char32_t c);
bool contains_cjk(std::string_view text);

// Splits at Unicode white space, drops the empty pieces and joins the rest
// with single spaces: no white space at either end, no runs of it.
std::string collapse_white_space(std::string_view text);

// Streaming text as shown: white space collapsed, leading punctuation dropped.
std::string clean_piece(std::string_view text);

// Joins pieces, adding one space only between a word-like end and a word-like start.
std::string join_pieces(std::span<const std::string> pieces);

// The words of a hotword phrase: white-space separated, "-" and "'" trimmed at
// both ends, empty words and single non-CJK characters left out. The views
// point into `text`.
std::vector<std::string_view> hotword_words(std::string_view text);

}  // namespace speech
