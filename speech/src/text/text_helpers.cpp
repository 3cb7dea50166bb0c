// Text helpers over UTF-8, with ICU's decoding and Unicode properties.
#include "text/text_helpers.h"

#include "common/unicode.h"

namespace speech {
namespace {

using common::unicode::Utf8Cursor;

bool is_ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_leading_punctuation(char32_t c) {
  static constexpr std::u32string_view kDropped = U"，。、；：？！,.;:?!";
  return kDropped.find(c) != std::u32string_view::npos;
}

// Gives U+0000 for empty text, so the cursor is not asked to step back from the start.
char32_t last_char(std::string_view text) { return text.empty() ? U'\0' : Utf8Cursor(text, text.size()).previous(); }

// Splits at Unicode white space, keeping the non-empty pieces as views.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  Utf8Cursor cursor(text);
  size_t start = 0;
  while (!cursor.done()) {
    size_t at = cursor.position();
    if (common::unicode::is_white_space(cursor.next())) {
      // The test on at skips the empty piece between two neighbouring spaces. Offsets are in
      // bytes, so the new start is taken from the cursor: U+3000, for one, is three bytes long.
      if (at > start) pieces.push_back(text.substr(start, at - start));
      start = cursor.position();
    }
  }
  if (text.size() > start) pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace

bool is_cjk(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x323AF);
}

bool contains_cjk(std::string_view text) {
  // ASCII can be jumped over because the CJK ranges all start far above it. One character is
  // decoded at each stop, and the search goes on behind it.
  for (std::size_t at = common::unicode::skip_ascii(text, 0); at < text.size();
       at = common::unicode::skip_ascii(text, at)) {
    Utf8Cursor cursor(text, at);
    if (is_cjk(cursor.next())) return true;
    at = cursor.position();
  }
  return false;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending_space = false;
  Utf8Cursor cursor(text);
  size_t start = 0;
  while (!cursor.done()) {
    start = cursor.position();
    char32_t c = cursor.next();
    if (common::unicode::is_white_space(c)) {
      // Leading white space sets nothing while out is empty, and a space is written only ahead of
      // a further character, so none is left at the end: "  a   b  " gives "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += text.substr(start, cursor.position() - start);
  }
  return out;
}

std::string clean_piece(std::string_view text) {
  std::string joined = collapse_white_space(text);
  Utf8Cursor cursor(joined);
  size_t keep_from = 0;
  while (!cursor.done()) {
    char32_t c = cursor.next();
    if (!common::unicode::is_white_space(c) && !is_leading_punctuation(c)) break;
    // Moves past each dropped character, so text made only of marks ends up empty. For " . , a.b"
    // the loop stops at the a and the inner dot stays, giving "a.b".
    keep_from = cursor.position();
  }
  return joined.substr(keep_from);
}

std::string join_pieces(std::span<const std::string> pieces) {
  static constexpr std::u32string_view kSentenceMarks = U".,!?;:";
  std::string text;
  for (const std::string& piece : pieces) {
    if (piece.empty()) continue;
    if (!text.empty()) {
      char32_t last = last_char(text);
      bool word_end = is_ascii_alnum(last) || kSentenceMarks.find(last) != std::u32string_view::npos;
      // "hello." and "World" get a space; "x" and ",y" do not, nor do "你好" and "world". There is a
      // first character to decode because empty pieces were skipped above.
      if (word_end && is_ascii_alnum(Utf8Cursor(piece).next())) text += ' ';
    }
    text += piece;
  }
  return text;
}

std::vector<std::string_view> hotword_words(std::string_view text) {
  std::vector<std::string_view> words;
  for (std::string_view word : split_white_space(text)) {
    while (!word.empty() && (word.front() == '-' || word.front() == '\'')) word.remove_prefix(1);
    while (!word.empty() && (word.back() == '-' || word.back() == '\'')) word.remove_suffix(1);
    if (word.empty()) continue;
    Utf8Cursor cursor(word);
    char32_t first = cursor.next();
    // A cursor that is done after one character means a one-character word: "x" and "é" are
    // dropped, "中" is kept.
    if (cursor.done() && !is_cjk(first)) continue;
    words.push_back(word);
  }
  return words;
}

}  // namespace speech
