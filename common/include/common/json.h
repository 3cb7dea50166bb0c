// Strict JSON reading and the exact writers both programs use, on nlohmann-json.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/text_sink.h"

namespace common::json {

// Objects keep their keys in ascending byte order: every value the programs
// build and write compact (replies, events, echoed ids) uses this type.
using Value = nlohmann::json;
// Objects keep insertion order: for stores written field by field.
using Ordered = nlohmann::ordered_json;

struct ReadOptions {
  // Deepest nesting of arrays and objects accepted; 128 for anything that
  // comes from outside the process.
  std::size_t max_depth = 128;
  // When false a repeated key keeps its last value; when true it is refused.
  bool reject_duplicate_keys = false;
};

// Why a text was refused. `message` is a lower-case phrase (a syntax error
// ends with " (at byte N)"); `offset` is the byte where reading stopped, when
// known.
struct JsonError {
  std::string message;
  std::optional<std::size_t> offset;
};

// Reads exactly one JSON value (RFC 8259, UTF-8) with optional surrounding
// white space.
std::expected<Value, JsonError> read(std::string_view text, ReadOptions options = {});
std::expected<Ordered, JsonError> read_ordered(std::string_view text, ReadOptions options = {});

// Compact form: no spaces, strings as UTF-8 with only ", \ and control
// characters escaped, doubles in the shortest round-trip form with a fraction
// or exponent (2.0, 0.10000000149011612), non-finite numbers as null.
std::string write(const Value& value);
std::string write(const Ordered& value);
// Appends write()'s text to `out`.
void append(std::string& out, const Value& value);

// The compact form of write(), handed to `sink` in runs as it is made, so that
// no copy of the whole text needs to be held; the runs joined are exactly
// write()'s text. Long strings go to the sink in runs taken straight from the
// value, at about the speed of a copy.
void write_to(const Value& value, TextSink& sink);
// The text write() makes of a JSON string holding `text`, quotation marks included.
void write_string_to(std::string_view text, TextSink& sink);

// Indented form (two spaces) for stores people may read.
std::string write_pretty(const Value& value, int indent = 2);
std::string write_pretty(const Ordered& value, int indent = 2);

// A single-precision number as the protocols write it: widened to double.
inline Value from_float(float f) { return Value(static_cast<double>(f)); }

}  // namespace common::json
