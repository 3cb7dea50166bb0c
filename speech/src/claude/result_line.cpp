// A result line is one object whose top-level members "type", "result" and
// "is_error" are kept as they come (the last of each when one is given
// twice); every other value is only checked.
#include "claude/result_line.h"

#include "claude/json_scanner.h"

namespace speech {
namespace {

bool type_member(JsonScanner& scanner, bool& is_result) {
  is_result = false;
  if (!scanner.at('"')) return scanner.value(1);
  ShortText type;
  if (!scanner.string(&type)) return false;
  is_result = type.is("result");
  return true;
}

// The text is shorter than the line: room for it is made at once, so that it
// is never copied while it grows (for a long line the room is mapped memory,
// which costs only as much of it as is written).
bool result_member(JsonScanner& scanner, std::size_t line_size, std::string& text) {
  text.clear();
  if (!scanner.at('"')) return scanner.value(1);
  text.reserve(line_size);
  common::StringSink into(text);
  return scanner.string(&into);
}

bool is_error_member(JsonScanner& scanner, bool& is_error) {
  is_error = false;
  if (!scanner.at('t')) return scanner.value(1);
  is_error = scanner.literal("true");
  return is_error;
}

}  // namespace

std::optional<ClaudeResult> read_result_line(std::string_view line) {
  JsonScanner scanner(line);
  ClaudeResult result;
  bool is_result = false;
  scanner.skip_space();
  bool ok = scanner.at('{') ? scanner.object(1,
                                             [&](const ShortText& key) {
                                               return key.is("type") ? type_member(scanner, is_result)
                                                      : key.is("result")
                                                          ? result_member(scanner, line.size(), result.text)
                                                      : key.is("is_error") ? is_error_member(scanner, result.is_error)
                                                                           : scanner.value(1);
                                             })
                            : scanner.value(0);
  if (!ok || !scanner.at_end() || !is_result) return std::nullopt;
  return result;
}

}  // namespace speech
