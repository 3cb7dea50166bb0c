// UTF-8 validation, walking and the Unicode properties the text rules use,
// through ICU. Every piece of code that steps through UTF-8 does it here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace common::unicode {

bool is_ascii(std::string_view text);
// The offset of the first byte at or after `from` that is not ASCII (the
// text's size when there is none); fast over long ASCII runs.
std::size_t skip_ascii(std::string_view text, std::size_t from);
bool is_valid_utf8(std::string_view text);
// The length in bytes of the well-formed UTF-8 sequence that starts `text` (1 to 4;
// no overlong forms, no surrogates, nothing past U+10FFFF), or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view text);

// Walks UTF-8 one code point at a time, forwards or back; an ill-formed
// sequence counts as one character and reads as U+FFFD. Positions are byte
// offsets into the text, which must outlive the cursor.
class Utf8Cursor {
 public:
  explicit Utf8Cursor(std::string_view text, std::size_t position = 0) : text_(text), pos_(position) {}
  bool done() const { return pos_ >= text_.size(); }
  bool at_start() const { return pos_ == 0; }
  std::size_t position() const { return pos_; }
  // The character at the position; the position moves past it.
  char32_t next();
  // The character before the position; the position moves to its start.
  char32_t previous();

 private:
  std::string_view text_;
  std::size_t pos_;
};

// Decodes valid UTF-8 to code points (invalid sequences become U+FFFD).
std::u32string to_code_points(std::string_view utf8);
std::string to_utf8(std::u32string_view code_points);
std::string to_utf8(char32_t code_point);
// Text from bytes that should be UTF-8 (a path, an environment value): each
// ill-formed sequence becomes U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Unicode character properties.
bool is_white_space(char32_t c);   // White_Space
bool is_alphabetic(char32_t c);    // Alphabetic
bool is_lowercase(char32_t c);     // Lowercase
bool is_alphanumeric(char32_t c);  // Alphabetic or Numeric_Type=Decimal/Digit/Numeric
bool is_control(char32_t c);       // General_Category Cc: U+0000-U+001F and U+007F-U+009F

// Full Unicode lower-casing (context-free, like String.toLowerCase without a locale).
std::string to_lower(std::string_view utf8);
// Full Unicode upper-casing, also context-free ("ß" becomes "SS", "ſ" becomes "S").
std::string to_upper(std::string_view utf8);

// Number of code points in valid UTF-8.
std::size_t code_point_count(std::string_view utf8);
// Number of UTF-16 code units of valid UTF-8; counting stops once it has
// passed `at_most` (the result is then some number above it).
std::size_t utf16_length(std::string_view utf8, std::size_t at_most = SIZE_MAX);

// Removes leading and trailing White_Space characters.
std::string_view trim(std::string_view utf8);

}  // namespace common::unicode
