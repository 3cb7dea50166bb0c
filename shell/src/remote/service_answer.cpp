// The framing rules follow the service's answer where it is sloppy (chunk
// extensions and trailers are ignored, the bytes after a chunk are not checked)
// and refuse it where bytes are missing.
#include "remote/service_answer.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/unicode.h"
#include "remote/bridge_checks.h"
#include "remote/bridge_error.h"
#include "remote/response_head.h"

namespace shell {

namespace {

// Must be in lower case: read_framing lowers a header's name before looking it up here.
constexpr std::array<std::string_view, 5> kKeptHeaders = {"content-disposition", "x-design-asset-type",
                                                          "x-element-size", "x-element-pixels", "x-element-cut"};

struct Framing {
  std::string content_type;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  KeptHeaders kept;
};

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Copies what is needed out of the head's views, because extract_body later overwrites the bytes
// they point into. When a content type, length or transfer encoding is repeated the last one
// counts; repeated kept headers are all passed on, in order.
Framing read_framing(const ResponseHead& head) {
  Framing framing;
  for (const auto& header : head.headers) {
    std::string name = lower_ascii(header.name);
    std::string value(common::unicode::trim(lossy_utf8(header.value)));
    if (name == "content-type") {
      framing.content_type = value;
    } else if (name == "content-length") {
      framing.content_length = read_content_length(value);
    } else if (name == "transfer-encoding") {
      // Matches anywhere in the value and in any case, so "gzip, Chunked" counts too.
      framing.chunked = lower_ascii(value).find("chunked") != std::string::npos;
    } else if (std::ranges::find(kKeptHeaders, name) != kKeptHeaders.end()) {
      framing.kept.emplace_back(std::move(name), std::move(value));
    }
  }
  return framing;
}

// Takes one leading "+" and then digits only: "+1f" in base 16 is 31, while "+" alone or "++1"
// gives nothing.
std::optional<std::uint64_t> read_number(std::string_view text, unsigned base) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Tests for overflow before multiplying. In base 10, 1844674407370955161 may still take the
    // digit 5, which gives UINT64_MAX, but not 6.
    if (value > (UINT64_MAX - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

// Decodes the chunks that start at `start` into the front of `bytes`; the decoded
// length, or nothing when the chunks are malformed or cut short.
std::optional<std::size_t> decode_chunks_in_place(relaykit::Bytes& bytes, std::size_t start) {
  const std::size_t end = bytes.size();
  // `written` never passes `read`, since both grow by the chunk's size and `read` also skips the
  // framing, so no unread byte is overwritten. For "3\r\nabc\r\n2\r\nde\r\n0\r\n" at `start`,
  // "abc" moves from start + 3 to 0 and "de" from start + 11 to 3, and the result is 5.
  std::size_t read = start, written = 0;
  for (;;) {
    if (end - read < 2) return std::nullopt;
    auto* line_start = bytes.data() + read;
    auto* found = std::search(line_start, bytes.data() + end, std::begin("\r\n"), std::begin("\r\n") + 2);
    if (found == bytes.data() + end) return std::nullopt;
    std::string_view line(reinterpret_cast<const char*>(line_start), static_cast<std::size_t>(found - line_start));
    if (!common::unicode::is_valid_utf8(line)) return std::nullopt;
    // Without a ';' the whole line is the size; "5;ext=1" is read as 5.
    auto size = read_number(common::unicode::trim(line.substr(0, line.find(';'))), 16);
    if (!size) return std::nullopt;
    read += line.size() + 2;
    if (*size == 0) return written;
    // The first test keeps the subtraction in the second from wrapping. Adding the size to `read`
    // instead could overflow, as a size may be as large as UINT64_MAX. The two bytes required
    // after the chunk keep `read` within `end`.
    if (*size > end - read || end - read - *size < 2) return std::nullopt;
    std::memmove(bytes.data() + written, bytes.data() + read, *size);
    written += *size;
    read += *size + 2;
  }
}

// The body's bytes moved to the front of `bytes`; nothing when they are cut short.
std::optional<std::size_t> extract_body(relaykit::Bytes& bytes, std::size_t head_length, const Framing& framing) {
  std::size_t available = bytes.size() - head_length;
  // Chunked framing wins over a Content-Length.
  if (framing.chunked) return decode_chunks_in_place(bytes, head_length);
  std::size_t length = available;
  if (framing.content_length) {
    // Compared as 64 bits before narrowing to size_t. Without a length the body is everything
    // after the head; with one, bytes beyond it are dropped.
    if (*framing.content_length > available) return std::nullopt;
    length = static_cast<std::size_t>(*framing.content_length);
  }
  std::memmove(bytes.data(), bytes.data() + head_length, length);
  return length;
}

}  // namespace

std::optional<std::uint64_t> read_content_length(std::string_view text) { return read_number(text, 10); }

// The order matters: read_framing must copy the headers before extract_body moves the body over
// them. After that only the head's plain numbers, such as its status, may be used, not its views.
std::optional<CopiedAnswer> copy_service_answer(relaykit::Bytes raw) {
  auto head = parse_response_head(raw, kMaxAnswerHeaderLines);
  if (!head) return std::nullopt;
  Framing framing = read_framing(*head);
  auto body_length = extract_body(raw, head->length, framing);
  if (!body_length) return std::nullopt;
  // Measures the decoded body without head or chunk framing; exactly kMaxAnswerBody bytes still
  // pass. The 413 answer carries no kept headers.
  if (*body_length > kMaxAnswerBody) return CopiedAnswer{bridge_error(BridgeError::AnswerTooLarge), {}};
  raw.resize(*body_length);
  return CopiedAnswer{relaykit::ScreenAnswer{std::move(raw), std::move(framing.content_type), head->status},
                      std::move(framing.kept)};
}

}  // namespace shell
