// A strict reader of an HTTP/1.x response head: the status line and at most a
// given number of header lines, without copying the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace shell {

struct ResponseHeader {
  std::string_view name;   // as sent
  std::string_view value;  // as sent, without the spaces after the colon and before the line end
};

struct ResponseHead {
  std::uint16_t status = 0;
  std::vector<ResponseHeader> headers;  // views into the parsed bytes
  std::size_t length = 0;               // bytes of the head, with its empty line
};

// Reads "HTTP/1.0" or "HTTP/1.1", a three-digit status, an optional reason, then
// header lines "name: value" up to an empty line; lines end in CR LF or LF. Nothing
// when the head is incomplete, malformed or has more than `max_headers` lines.
std::optional<ResponseHead> parse_response_head(std::span<const std::uint8_t> bytes, std::size_t max_headers);

}  // namespace shell
