// What the pool reads of one output line of a `claude` child: whether it is a
// result message, and the two members of it that are used. The line is
// checked to be JSON in one pass that keeps nothing but those members, so a
// line costs at most one copy of its answer whatever its shape (a general
// JSON reader would build every object and array of it, and keeps copies of
// every long token it meets).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace speech {

// One result message of a child.
struct ClaudeResult {
  std::string text;       // "result" when it is a string, else empty
  bool is_error = false;  // "is_error" is the literal true

  bool operator==(const ClaudeResult&) const = default;
};

// The result message that `line` holds: one JSON value (RFC 8259, with
// arrays and objects nested at most 128 deep, a \u escape of half a
// surrogate pair only as part of a whole pair) that is an object whose
// "type" is the string "result". A member given twice counts with its last
// value, as everywhere else. Nothing for any other line, JSON or not.
// `line` must be valid UTF-8 (the reader ends the output at a line that is
// not); only its structure is checked here.
std::optional<ClaudeResult> read_result_line(std::string_view line);

}  // namespace speech
