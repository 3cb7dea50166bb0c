// A one-pass check of JSON text that decodes only the strings its reader asks
// for, into sinks of the reader's choosing, for what claude children write:
// their output lines and the answers inside them. A general JSON reader
// builds every object and array of a text and keeps copies of every long
// token it meets, which a child can make cost a hundred times the text; this
// one holds nothing but what the reader keeps, and its recursion is bounded
// by the nesting limit.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>

#include "common/text_sink.h"

namespace speech {

// The first few bytes of a decoded string, enough to tell the names a reader
// looks for from any other, held without an allocation.
class ShortText final : public common::TextSink {
 public:
  void append(std::string_view bytes) override;
  // The whole text is `name`.
  bool is(std::string_view name) const { return !cut_ && std::string_view(bytes_.data(), size_) == name; }

 private:
  std::array<char, 16> bytes_{};
  std::size_t size_ = 0;
  bool cut_ = false;  // more came than fits
};

// Reads one text front to back. Every step is true when the text holds, at the
// position, what the step reads (RFC 8259), and then leaves the position past
// it; false leaves the position somewhere inside. Arrays and objects nest at
// most kMaxDepth deep. A \u escape of half a surrogate pair counts only as
// part of a whole pair.
class JsonScanner {
 public:
  static constexpr std::size_t kMaxDepth = 128;  // as for every JSON read from outside

  enum class Numbers {
    Any,     // every number the grammar allows
    Finite,  // and only those whose nearest double is finite
  };

  // `text` must be valid UTF-8 (only its structure is checked here) and
  // outlive the scanner.
  explicit JsonScanner(std::string_view text, Numbers numbers = Numbers::Any) : text_(text), numbers_(numbers) {}

  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool at_number() const { return at('-') || at_digit(); }
  void skip_space() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  // Nothing but white space is left.
  bool at_end();

  // Any value, kept nowhere; `depth` arrays and objects are open around it.
  bool value(std::size_t depth);
  // A string, from its opening quotation mark; its decoded text goes to `into` when given.
  bool string(common::TextSink* into);
  // A number; its nearest double goes to `value` when given (0 for one too
  // small for a double, an infinity for one too large, which Numbers::Finite
  // refuses).
  bool number(double* value = nullptr);
  // The word itself: true, false or null.
  bool literal(std::string_view word);

  // An object, the `depth`-th array or object open: after each key and its
  // colon, `member(const ShortText& key)` reads the member's value (with
  // `depth` open around it); a `member()` that takes no key gets its value
  // read without the key being decoded.
  template <typename Member>
  bool object(std::size_t depth, Member&& member) {
    bool empty = false;
    if (!open(depth, '}', empty)) return false;
    if (empty) return true;
    for (;;) {
      bool more = false;
      if (!at('"') || !key_and_member(member) || !next_or_close('}', more)) return false;
      if (!more) return true;
    }
  }

  // An array, the `depth`-th array or object open: `element(std::size_t index)`
  // reads each element (with `depth` open around it).
  template <typename Element>
  bool array(std::size_t depth, Element&& element) {
    bool empty = false;
    if (!open(depth, ']', empty)) return false;
    if (empty) return true;
    for (std::size_t index = 0;; ++index) {
      bool more = false;
      if (!element(index) || !next_or_close(']', more)) return false;
      if (!more) return true;
    }
  }

 private:
  bool at_digit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
  // Past the opening bracket or brace of the `depth`-th array or object and
  // the space after it, or past its `close` too when it is `empty`.
  bool open(std::size_t depth, char close, bool& empty) {
    if (depth > kMaxDepth) return false;
    ++pos_;
    skip_space();
    empty = at(close);
    if (empty) ++pos_;
    return true;
  }

  // After a member or an element: past `close`, or past a comma and the
  // space after it (`more` set).
  bool next_or_close(char close, bool& more) {
    skip_space();
    more = at(',');
    if (!more && !at(close)) return false;
    ++pos_;
    if (more) skip_space();
    return true;
  }

  template <typename Member>
  bool key_and_member(Member& member) {
    if constexpr (std::is_invocable_v<Member&>) {
      return string(nullptr) && colon() && member();
    } else {
      ShortText key;
      return string(&key) && colon() && member(static_cast<const ShortText&>(key));
    }
  }

  bool colon() {
    skip_space();
    if (!at(':')) return false;
    ++pos_;
    skip_space();
    return true;
  }

  bool number_grammar();
  // The nearest double of the number that ends at the position; false for
  // one too large with Numbers::Finite.
  bool number_value(std::size_t start, double* value);
  bool digits();
  bool escape(common::TextSink* into);
  bool unicode_escape(common::TextSink* into);
  bool hex4(char32_t& unit);

  std::string_view text_;
  std::size_t pos_ = 0;
  Numbers numbers_;
};

}  // namespace speech
