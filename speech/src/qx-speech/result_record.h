// The result record of an operation as its reply carries it: a JSON value,
// or a writer of the record's compact JSON text, for records that would cost
// many times their text as values (a learn result holding a hundred thousand
// pairs).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <variant>

#include "common/json.h"
#include "common/text_sink.h"

namespace speech {

class ResultRecord {
 public:
  // Writes the text as common::json::write would write the record's value.
  // It may be called more than once and writes the same text each time.
  using Writer = std::move_only_function<void(common::TextSink&) const>;

  ResultRecord(common::json::Value value) : record_(std::move(value)) {}  // NOLINT: a value is a record
  static ResultRecord written(Writer writer) { return ResultRecord(std::move(writer)); }

  // Appends the compact JSON text to `line`. A written record is measured
  // first, so that the line grows once, with room for `room_after` more bytes.
  void append_to(std::string& line, std::size_t room_after = 0) const;
  // The record as a JSON value (a written record's text read back).
  common::json::Value value() const;

 private:
  explicit ResultRecord(Writer writer) : record_(std::move(writer)) {}

  std::variant<common::json::Value, Writer> record_;
};

}  // namespace speech
