/*
 * Yields a record as text or as a value whichever form it is held in; a writer runs twice for one
 * append, first to count its bytes and then to fill the line.
 */
#include "qx-speech/result_record.h"

namespace speech {
namespace {

class CountingSink final : public common::TextSink {
 public:
  void append(std::string_view text) override { count += text.size(); }
  std::size_t count = 0;
};

}  // namespace

void ResultRecord::append_to(std::string& line, std::size_t room_after) const {
  // A value is appended without the measuring pass, so `room_after` has no effect on it.
  if (const auto* value = std::get_if<common::json::Value>(&record_)) return common::json::append(line, *value);
  const Writer& write = std::get<Writer>(record_);
  CountingSink counted;
  write(counted);
  line.reserve(line.size() + counted.count + room_after);
  common::StringSink into(line);
  write(into);
}

common::json::Value ResultRecord::value() const {
  if (const auto* value = std::get_if<common::json::Value>(&record_)) return *value;
  std::string text;
  append_to(text);
  return common::json::read(text).value();
}

}  // namespace speech
