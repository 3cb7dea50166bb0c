// UTF-8 validation and the Unicode properties the text rules use, through ICU.
#pragma once

#include <string>
#include <string_view>

namespace common::unicode {

bool is_valid_utf8(std::string_view text);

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

// Full Unicode lower-casing (context-free, like String.toLowerCase without a locale).
std::string to_lower(std::string_view utf8);
// Full Unicode upper-casing, also context-free ("ß" becomes "SS", "ſ" becomes "S").
std::string to_upper(std::string_view utf8);

// Number of code points in valid UTF-8.
std::size_t code_point_count(std::string_view utf8);

// Removes leading and trailing White_Space characters.
std::string_view trim(std::string_view utf8);

}  // namespace common::unicode
