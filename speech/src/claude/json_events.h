// What claude children write (their output lines, and the answers inside
// them) read as a stream of JSON events by a library parser, in place, by
// the rules every JSON text the service reads follows (those of
// common::json::read): nothing is built but what the reader of the events
// keeps, and no string is copied on the way, so a text costs no more memory
// than its own bytes whatever its shape.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace speech {

// Arrays and objects nest at most this deep, as in any JSON from outside.
inline constexpr std::size_t kJsonMaxDepth = 128;

// Where the values of a JSON text go, in text order. Each call may stop the
// reading by answering false; those not overridden go on.
class JsonEvents {
 public:
  virtual bool start_object() { return true; }
  // Before each member's value: its decoded name.
  virtual bool key(std::string_view) { return true; }
  virtual bool end_object() { return true; }
  virtual bool start_array() { return true; }
  virtual bool end_array() { return true; }
  // The decoded text, valid until the text read is gone.
  virtual bool string(std::string_view) { return true; }
  // The number's nearest double (0 for one too small for a double).
  virtual bool number(double) { return true; }
  virtual bool boolean(bool) { return true; }
  virtual bool null() { return true; }

  // How many arrays and objects are open: around a key or a value that is
  // not one, or counting the one that starts or ends.
  std::size_t depth() const { return depth_; }

 protected:
  ~JsonEvents() = default;

 private:
  friend class JsonEventBridge;
  std::size_t depth_ = 0;
};

// Why a text is not read whole.
enum class JsonRefusal {
  NotJson,         // against the grammar, or a NUL byte
  TooDeep,         // nested deeper than kJsonMaxDepth
  LoneSurrogate,   // a \u escape of half a surrogate pair, not part of a whole pair
  NumberTooLarge,  // a number whose nearest double is infinite
  Stopped,         // the events answered false
};

// Reads `text` as exactly one JSON value (RFC 8259), which a UTF-8
// byte-order mark may precede, and hands its values to `events`. Strings are
// decoded over the text's own bytes, which are therefore overwritten. `text`
// must be valid UTF-8 (only its structure is checked here). Nothing when it
// was read whole, else why not.
std::optional<JsonRefusal> read_json_events(std::span<char> text, JsonEvents& events);

// A lower-case phrase for people.
std::string_view refusal_text(JsonRefusal why);

}  // namespace speech
