/*
 * Parses a response head in one forward pass, failing as a whole on the first line that breaks a
 * rule. parse_response_head pulls lines from a LineCursor, gives the first to parse_status_line
 * and the rest to parse_header_line, and stops at the empty line. Names and values are views into
 * the caller's bytes, so those bytes must stay alive and unchanged while the headers are in use.
 */
#include "remote/response_head.h"

#include <string_view>

namespace shell {

namespace {

constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";

bool is_token_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kTokenPunctuation.find(static_cast<char>(c)) != std::string_view::npos;
}

// Visible ASCII, space, tab and bytes of 0x80 and above.
bool is_field_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

// Cuts the bytes into lines ending in LF (a CR before the LF is dropped).
class LineCursor {
 public:
  // For "a\r\nb\n" the cursor gives "a", then "b", then nothing, with position() at 5. Only one CR
  // is dropped per line; another stays in the line and fails the byte checks.
  explicit LineCursor(std::string_view text) : text_(text) {}
  // The next line, or nothing when no line end follows.
  std::optional<std::string_view> next() {
    auto end = text_.find('\n', position_);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = text_.substr(position_, end - position_);
    position_ = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  }
  std::size_t position() const { return position_; }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
};

std::optional<std::uint16_t> parse_status_line(std::string_view line) {
  if (!line.starts_with("HTTP/1.0 ") && !line.starts_with("HTTP/1.1 ")) return std::nullopt;
  std::string_view rest = line.substr(9);
  if (rest.size() < 3) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
  }
  // With a leading zero refused, the result lies between 100 and 999.
  if (rest[0] == '0') return std::nullopt;
  std::string_view reason = rest.substr(3);
  // "200" and "200 OK" pass, while "2000" is refused here.
  if (!reason.empty() && reason[0] != ' ') return std::nullopt;
  for (char c : reason) {
    if (!is_field_byte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return static_cast<std::uint16_t>((rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0'));
}

std::optional<ResponseHeader> parse_header_line(std::string_view line) {
  auto colon = line.find(':');
  // The first colon splits the line, so "a: b:c" gives the value "b:c". An empty name is refused.
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  std::string_view name = line.substr(0, colon);
  for (char c : name) {
    if (!is_token_byte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  std::string_view value = line.substr(colon + 1);
  for (char c : value) {
    if (!is_field_byte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  auto first = value.find_first_not_of(" \t");
  value = first == std::string_view::npos ? std::string_view{} : value.substr(first);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return ResponseHeader{name, value};
}

}  // namespace

std::optional<ResponseHead> parse_response_head(std::span<const std::uint8_t> bytes, std::size_t max_headers) {
  LineCursor lines(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  auto status_line = lines.next();
  if (!status_line) return std::nullopt;
  auto status = parse_status_line(*status_line);
  if (!status) return std::nullopt;
  ResponseHead head{.status = *status};
  for (;;) {
    auto line = lines.next();
    if (!line) return std::nullopt;
    if (line->empty()) break;
    // Tested after the empty line, so exactly `max_headers` header lines still pass.
    if (head.headers.size() == max_headers) return std::nullopt;
    auto header = parse_header_line(*line);
    if (!header) return std::nullopt;
    head.headers.push_back(*header);
  }
  // The cursor now stands just past the empty line, which is where the body starts.
  head.length = lines.position();
  return head;
}

}  // namespace shell
