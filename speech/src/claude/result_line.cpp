// A result line is one object whose top-level members "type", "result" and
// "is_error" are kept as they come (the last of each when one is given
// twice); every other value is only read.
#include "claude/result_line.h"

#include <string_view>

#include "claude/json_events.h"

namespace speech {
namespace {

class ResultMembers final : public JsonEvents {
 public:
  bool start_object() override {
    if (depth() == 1) top_is_object_ = true;
    member_value(Value::Container);
    return true;
  }
  bool start_array() override {
    member_value(Value::Container);
    return true;
  }
  bool key(std::string_view name) override {
    if (depth() == 1) member_ = member_named(name);
    return true;
  }
  bool string(std::string_view text) override {
    if (!member_value(Value::Other)) return true;
    if (member_ == Member::Type) is_result_ = text == "result";
    if (member_ == Member::Result) result_.text.assign(text);
    return true;
  }
  bool number(double) override {
    member_value(Value::Other);
    return true;
  }
  bool boolean(bool value) override {
    member_value(value ? Value::True : Value::Other);
    return true;
  }
  bool null() override {
    member_value(Value::Other);
    return true;
  }

  bool is_result() const { return is_result_; }
  ClaudeResult take() { return std::move(result_); }

 private:
  enum class Member { Other, Type, Result, IsError };
  enum class Value { Container, True, Other };

  static Member member_named(std::string_view name) {
    if (name == "type") return Member::Type;
    if (name == "result") return Member::Result;
    if (name == "is_error") return Member::IsError;
    return Member::Other;
  }

  // Whether the value being read is a top-level member's (an array or an
  // object starts one level deeper than a scalar); if so, it replaces what
  // was kept of that member: only a string keeps a type or a text, only
  // true an error.
  bool member_value(Value value) {
    if (!top_is_object_ || depth() != (value == Value::Container ? 2u : 1u)) return false;
    if (member_ == Member::Type) is_result_ = false;
    if (member_ == Member::Result) result_.text.clear();
    if (member_ == Member::IsError) result_.is_error = value == Value::True;
    return true;
  }

  bool top_is_object_ = false;
  Member member_ = Member::Other;
  bool is_result_ = false;
  ClaudeResult result_;
};

}  // namespace

ResultLine read_result_line(std::span<char> line) {
  ResultMembers members;
  auto refused = read_json_events(line, members);
  if (!members.is_result()) return std::monostate{};
  if (refused) return UnreadableResult{std::string(refusal_text(*refused))};
  return members.take();
}

}  // namespace speech
