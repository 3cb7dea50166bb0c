// Splitting a text into the tokens that edits are compared by.
#include "learn/edit_tokens.h"

#include "common/unicode.h"
#include "text/text_helpers.h"

namespace speech {
namespace {

// A word goes on through these, but never begins with one.
bool continues_word(char32_t c) { return is_word_char(c) || c == U'\'' || c == U'-' || c == U'_' || c == U'\u2019'; }

// The character at `offset` and the offset just after it; malformed bytes read as U+FFFD.
char32_t decode_at(std::string_view text, std::size_t& offset) {
  common::unicode::Utf8Cursor cursor(text, offset);
  const char32_t c = cursor.next();
  offset = cursor.position();
  return c;
}

}  // namespace

bool is_word_char(char32_t c) { return !is_cjk(c) && common::unicode::is_alphanumeric(c); }

std::vector<EditToken> edit_tokens(std::string_view text) {
  std::vector<EditToken> tokens;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const std::size_t start = offset;
    const char32_t c = decode_at(text, offset);
    const bool cjk = is_cjk(c);
    if (!cjk && !is_word_char(c)) continue;
    if (!cjk) {
      for (std::size_t next = offset; next < text.size(); offset = next) {
        if (!continues_word(decode_at(text, next))) break;
      }
    }
    tokens.push_back(EditToken{common::unicode::to_lower(text.substr(start, offset - start)), start, offset, cjk});
  }
  return tokens;
}

std::string_view token_span(std::string_view text, std::span<const EditToken> tokens) {
  if (tokens.empty()) return {};
  return text.substr(tokens.front().start, tokens.back().end - tokens.front().start);
}

}  // namespace speech
