// What the pool reads of one output line of a `claude` child: whether it is a
// result message, and the two members of it that are used. The line is read
// as JSON events in place, and nothing is kept but those members, so a line
// costs at most one copy of its answer whatever its shape.
#pragma once

#include <span>
#include <string>
#include <variant>

namespace speech {

// One result message of a child.
struct ClaudeResult {
  std::string text;       // "result" when it is a string, else empty
  bool is_error = false;  // "is_error" is the literal true

  bool operator==(const ClaudeResult&) const = default;
};

// A line that is a result message (its "type" was read as "result") which
// cannot be read whole as JSON, and why not: nesting deeper than the limit,
// a lone surrogate escape in a text, anything else that is not JSON.
struct UnreadableResult {
  std::string why;

  bool operator==(const UnreadableResult&) const = default;
};

// Nothing: the line is no result message, JSON or not.
using ResultLine = std::variant<std::monostate, ClaudeResult, UnreadableResult>;

// What `line` holds: a result message is one JSON value (as every JSON text
// the service reads: see read_json_events) that is an object whose "type" is
// the string "result"; a member given twice counts with its last value, as
// everywhere else. A line that is not read whole counts as a result when its
// last top-level "type" read before the reading stopped was "result". `line`
// must be valid UTF-8 (the reader ends the output at a line that is not);
// its bytes are overwritten.
ResultLine read_result_line(std::span<char> line);

}  // namespace speech
