/*
 * Checks a token table line by line before it is used. The text is cut at newlines, each line is
 * split into fields at blanks, and a second field must be a whole 32-bit number. The first line
 * that does not fit ends the check with its number, counted from 1 with blank lines included.
 */
#include "engine/tokens_file.h"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <vector>

namespace speech {
namespace {

// The white space the library's stream reading skips between fields.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// The fields are views into the line, valid only as long as its text.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  for (size_t at = 0; at < line.size();) {
    if (is_blank(line[at])) {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < line.size() && !is_blank(line[end])) ++end;
    fields.push_back(line.substr(at, end - at));
    at = end;
  }
  return fields;
}

bool is_token_id(std::string_view text) {
  // from_chars takes a minus sign but no plus, so one plus is removed by hand; "+-5" must then be
  // refused here, or it would pass as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return false;
  }
  int32_t id = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The number must fill the field: "2.5" stops after the 2, and 99999999999 is out of range.
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::expected<void, LoadFailed> check_tokens_text(std::string_view text) {
  size_t number = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    std::vector<std::string_view> fields = fields_of(line);
    if (fields.size() <= 1 || (fields.size() == 2 && is_token_id(fields[1]))) continue;
    return std::unexpected(LoadFailed{"line " + std::to_string(number) + " is not a token and its number"});
  }
  return {};
}

std::expected<void, LoadFailed> check_tokens_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(LoadFailed{"cannot be read"});
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(LoadFailed{"cannot be read"});
  return check_tokens_text(text.view());
}

}  // namespace speech
