// The HTTP header rules the relay transport applies before it sends a header.
#pragma once

#include <string_view>

namespace relaykit {

// A token of RFC 9110: at least one of the visible characters other than separators.
inline bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  constexpr std::string_view kSeparators = "\"(),/:;<=>?@[\\]{}";
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || kSeparators.find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

// Visible characters, blanks and tabs, and bytes from 0x80 up; no line breaks or NUL.
inline bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace relaykit
