// The JSON grammar checked by recursive descent, decoding strings only into
// the sinks that are given, and numbers only when asked to.
#include "claude/json_scanner.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

#include "common/unicode.h"

namespace speech {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte that stands for itself inside a string: not the closing quotation
// mark, not a backslash and not a control character.
bool is_plain(char c) { return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20; }

// The power of ten of the first significant digit of a number that the
// grammar allows and that is not zero, its exponent counted (saturated far
// beyond the range of any double).
std::int64_t decimal_order(std::string_view number) {
  constexpr std::int64_t kFar = std::int64_t{1} << 40;
  const std::size_t mantissa_end = std::min(number.find_first_of("eE"), number.size());
  const std::string_view mantissa = number.substr(0, mantissa_end);
  const auto point = static_cast<std::int64_t>(std::min(mantissa.find('.'), mantissa.size()));
  const std::size_t found = mantissa.find_first_of("123456789");
  if (found == std::string_view::npos) return std::numeric_limits<std::int64_t>::min();
  const auto first = static_cast<std::int64_t>(found);
  // The digit just left of the point is 10^0, the one just right of it 10^-1.
  const std::int64_t order = first < point ? point - first - 1 : point - first;

  std::int64_t exponent = 0;
  if (mantissa_end < number.size()) {
    std::string_view digits = number.substr(mantissa_end + 1);
    const bool negative = digits.starts_with('-');
    if (negative || digits.starts_with('+')) digits.remove_prefix(1);
    for (std::size_t i = 0; i < digits.size() && exponent < kFar; ++i) exponent = exponent * 10 + (digits[i] - '0');
    if (negative) exponent = -exponent;
  }
  return order + exponent;
}

}  // namespace

void ShortText::append(std::string_view bytes) {
  std::size_t room = bytes_.size() - size_;
  if (bytes.size() > room) {
    bytes = bytes.substr(0, room);
    cut_ = true;
  }
  bytes.copy(bytes_.data() + size_, bytes.size());
  size_ += bytes.size();
}

bool JsonScanner::at_end() {
  skip_space();
  return pos_ == text_.size();
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
inline bool JsonScanner::number_grammar() {
  if (at('-')) ++pos_;
  if (at('0')) {
    ++pos_;
  } else if (!digits()) {
    return false;
  }
  if (at('.')) {
    ++pos_;
    if (!digits()) return false;
  }
  if (at('e') || at('E')) {
    ++pos_;
    if (at('+') || at('-')) ++pos_;
    if (!digits()) return false;
  }
  return true;
}

// One digit or more.
inline bool JsonScanner::digits() {
  if (!at_digit()) return false;
  while (at_digit()) ++pos_;
  return true;
}

bool JsonScanner::value(std::size_t depth) {
  if (pos_ >= text_.size()) return false;
  switch (text_[pos_]) {
    case '{':
      return object(depth + 1, [&] { return value(depth + 1); });
    case '[':
      return array(depth + 1, [&](std::size_t) { return value(depth + 1); });
    case '"':
      return string(nullptr);
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case 'n':
      return literal("null");
    default:
      // A number's value is needed only to check its range.
      return numbers_ == Numbers::Any ? number_grammar() : number();
  }
}

bool JsonScanner::literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  return true;
}

bool JsonScanner::number(double* value) {
  const std::size_t start = pos_;
  if (!number_grammar()) return false;
  return (!value && numbers_ == Numbers::Any) || number_value(start, value);
}

bool JsonScanner::number_value(std::size_t start, double* value) {
  const std::string_view token = text_.substr(start, pos_ - start);
  double nearest = 0;
  // The grammar checked is the one from_chars reads, less a leading "+".
  auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), nearest);
  if (error == std::errc::result_out_of_range) {
    // Beyond a double's range the nearest double is 0 or an infinity.
    const bool too_large = decimal_order(token) >= 0;
    if (too_large && numbers_ == Numbers::Finite) return false;
    const double magnitude = too_large ? std::numeric_limits<double>::infinity() : 0.0;
    nearest = token.starts_with('-') ? -magnitude : magnitude;
  } else if (error != std::errc() || end != token.data() + token.size()) {
    return false;
  }
  if (value) *value = nearest;
  return true;
}

bool JsonScanner::string(common::TextSink* into) {
  ++pos_;
  for (;;) {
    std::size_t run = pos_;
    while (pos_ < text_.size() && is_plain(text_[pos_])) ++pos_;
    if (into && pos_ > run) into->append(text_.substr(run, pos_ - run));
    if (pos_ >= text_.size()) return false;
    char c = text_[pos_++];
    if (c == '"') return true;
    if (c != '\\' || !escape(into)) return false;
  }
}

// After a backslash.
bool JsonScanner::escape(common::TextSink* into) {
  if (pos_ >= text_.size()) return false;
  char c = text_[pos_++];
  char stands_for = c;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      break;
    case 'b':
      stands_for = '\b';
      break;
    case 'f':
      stands_for = '\f';
      break;
    case 'n':
      stands_for = '\n';
      break;
    case 'r':
      stands_for = '\r';
      break;
    case 't':
      stands_for = '\t';
      break;
    case 'u':
      return unicode_escape(into);
    default:
      return false;
  }
  if (into) into->append(std::string_view(&stands_for, 1));
  return true;
}

// After "\u": four hex digits, and for the first half of a surrogate pair
// "\u" and the second half.
bool JsonScanner::unicode_escape(common::TextSink* into) {
  char32_t unit = 0;
  if (!hex4(unit) || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
  char32_t code_point = unit;
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    char32_t low = 0;
    if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
    code_point = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  if (into) into->append(common::unicode::to_utf8(code_point));
  return true;
}

bool JsonScanner::hex4(char32_t& unit) {
  if (text_.size() - pos_ < 4) return false;
  unit = 0;
  for (int i = 0; i < 4; ++i) {
    int digit = hex_digit(text_[pos_++]);
    if (digit < 0) return false;
    unit = unit * 16 + static_cast<char32_t>(digit);
  }
  return true;
}

}  // namespace speech
