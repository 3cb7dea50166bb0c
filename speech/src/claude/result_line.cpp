// A recursive check of the JSON grammar over one line, bounded by the nesting
// limit, that decodes only the strings it keeps: the top-level keys and
// "type" (their first few bytes) and the "result" text.
#include "claude/result_line.h"

#include <cstddef>
#include <cstdint>
#include <limits>

#include "common/unicode.h"

namespace speech {
namespace {

constexpr std::size_t kMaxDepth = 128;  // as for every JSON read from outside
// Enough of a key or of "type" to tell the names used from any other.
constexpr std::size_t kShortText = 16;

// Where a string's decoded bytes go: nowhere without `out`, else into it up
// to `limit` bytes; `cut` tells that more would have come.
struct Into {
  std::string* out = nullptr;
  std::size_t limit = std::numeric_limits<std::size_t>::max();
  bool cut = false;

  void append(std::string_view bytes) {
    if (!out) return;
    std::size_t room = limit - out->size();
    if (bytes.size() > room) {
      bytes = bytes.substr(0, room);
      cut = true;
    }
    out->append(bytes);
  }
};

// A string decoded whole when it is at most kShortText bytes long.
struct ShortText {
  std::string text;
  Into into{&text, kShortText};
  bool is(std::string_view name) const { return !into.cut && text == name; }
};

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

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::optional<ClaudeResult> line() {
    ClaudeResult result;
    bool is_result = false;
    skip_space();
    bool ok = at('{') ? top_object(result, is_result) : value(0);
    skip_space();
    if (!ok || pos_ != text_.size() || !is_result) return std::nullopt;
    return result;
  }

 private:
  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool at_digit() const { return pos_ < text_.size() && is_digit(text_[pos_]); }

  void skip_space() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }

  // Any value; `depth` arrays and objects are open around it.
  bool value(std::size_t depth) {
    if (pos_ >= text_.size()) return false;
    switch (text_[pos_]) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"': {
        Into nowhere;
        return string(nowhere);
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  // After a member or an element: true with the position past `close`, or
  // past a comma and the space after it (`more` set).
  bool next_or_close(char close, bool& more) {
    skip_space();
    more = at(',');
    if (more) {
      ++pos_;
      skip_space();
      return true;
    }
    if (!at(close)) return false;
    ++pos_;
    return true;
  }

  bool object(std::size_t depth) {
    if (depth > kMaxDepth) return false;
    ++pos_;
    skip_space();
    if (at('}')) {
      ++pos_;
      return true;
    }
    for (bool more = true; more;) {
      Into nowhere;
      if (!at('"') || !string(nowhere) || !colon() || !value(depth) || !next_or_close('}', more)) return false;
    }
    return true;
  }

  bool array(std::size_t depth) {
    if (depth > kMaxDepth) return false;
    ++pos_;
    skip_space();
    if (at(']')) {
      ++pos_;
      return true;
    }
    for (bool more = true; more;)
      if (!value(depth) || !next_or_close(']', more)) return false;
    return true;
  }

  // The line's own object, whose members "type", "result" and "is_error" are
  // kept (the last of each when one is given twice).
  bool top_object(ClaudeResult& result, bool& is_result) {
    ++pos_;
    skip_space();
    if (at('}')) {
      ++pos_;
      return true;
    }
    for (bool more = true; more;) {
      ShortText key;
      if (!at('"') || !string(key.into) || !colon()) return false;
      bool ok = key.is("type")       ? type_member(is_result)
                : key.is("result")   ? result_member(result.text)
                : key.is("is_error") ? is_error_member(result.is_error)
                                     : value(1);
      if (!ok || !next_or_close('}', more)) return false;
    }
    return true;
  }

  bool type_member(bool& is_result) {
    is_result = false;
    if (!at('"')) return value(1);
    ShortText type;
    if (!string(type.into)) return false;
    is_result = type.is("result");
    return true;
  }

  bool result_member(std::string& text) {
    text.clear();
    if (!at('"')) return value(1);
    Into into{&text};
    return string(into);
  }

  bool is_error_member(bool& is_error) {
    is_error = false;
    if (!at('t')) return value(1);
    is_error = literal("true");
    return is_error;
  }

  bool colon() {
    skip_space();
    if (!at(':')) return false;
    ++pos_;
    skip_space();
    return true;
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number() {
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
  bool digits() {
    if (!at_digit()) return false;
    while (at_digit()) ++pos_;
    return true;
  }

  // From its opening quotation mark to past its closing one.
  bool string(Into& into) {
    ++pos_;
    for (;;) {
      std::size_t run = pos_;
      while (pos_ < text_.size() && is_plain(text_[pos_])) ++pos_;
      into.append(text_.substr(run, pos_ - run));
      if (pos_ >= text_.size()) return false;
      char c = text_[pos_++];
      if (c == '"') return true;
      if (c != '\\' || !escape(into)) return false;
    }
  }

  // After a backslash.
  bool escape(Into& into) {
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
    into.append(std::string_view(&stands_for, 1));
    return true;
  }

  // After "\u": four hex digits, and for the first half of a surrogate pair
  // "\u" and the second half.
  bool unicode_escape(Into& into) {
    auto unit = hex4();
    if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return false;
    char32_t code_point = *unit;
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      if (!literal("\\u")) return false;
      auto low = hex4();
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
      code_point = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
    }
    if (into.out) into.append(common::unicode::to_utf8(code_point));
    return true;
  }

  std::optional<char32_t> hex4() {
    if (text_.size() - pos_ < 4) return std::nullopt;
    char32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
      int digit = hex_digit(text_[pos_++]);
      if (digit < 0) return std::nullopt;
      unit = unit * 16 + static_cast<char32_t>(digit);
    }
    return unit;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<ClaudeResult> read_result_line(std::string_view line) { return Scanner(line).line(); }

}  // namespace speech
