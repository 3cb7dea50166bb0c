/*
 * Converts between bytes and unpadded base64url, checking the alphabet here before the shared
 * decoder sees the text.
 */
#include "crypto/encoding.h"

#include <algorithm>

#include "common/base64.h"

namespace relaykit {

namespace {
bool is_base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
}  // namespace

std::string encode_base64url(ByteView bytes) { return common::encode_base64url(bytes); }

std::expected<Bytes, std::string> decode_base64url(std::string_view text) {
  if (!std::ranges::all_of(text, is_base64url_char)) return std::unexpected(std::string("bad base64url"));
  auto strict = common::decode_base64url(text, common::TrailingBits::Strict);
  if (strict) return std::move(*strict);
  // The second try tolerates leftover bits: "AB" carries 12 bits, and the last four, 0001, are
  // dropped to give one zero byte.
  auto lenient = common::decode_base64url(text, common::TrailingBits::Ignore);
  if (lenient) return std::move(*lenient);
  return std::unexpected(std::string("bad base64url"));
}

}  // namespace relaykit
