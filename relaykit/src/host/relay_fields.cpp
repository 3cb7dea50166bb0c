/*
 * Turns loosely typed JSON members into plain values and reports no error: a missing or unfit
 * member gives a default instead. Connection ids are saturated into 32 bits, other members become
 * text. The two name cleaners work on code points, so neither splits a UTF-8 sequence.
 */
#include "host/relay_fields.h"

#include <cmath>
#include <limits>

#include "common/unicode.h"

namespace relaykit {

namespace {

constexpr std::uint32_t kLargestCid = std::numeric_limits<std::uint32_t>::max();

std::uint32_t clamp_cid(double value) {
  // The negated test also catches NaN, which `value <= 0` would let through to the cast; 7.9 gives
  // 7 and 0.5 gives 0.
  if (!(value > 0)) return 0;
  if (value >= static_cast<double>(kLargestCid)) return kLargestCid;
  return static_cast<std::uint32_t>(std::trunc(value));
}

}  // namespace

std::uint32_t read_cid(const common::json::Value& message) {
  auto found = message.find("cid");
  if (found == message.end()) return 0;
  const auto& cid = *found;
  if (cid.is_number_unsigned()) {
    auto value = cid.get<std::uint64_t>();
    return value > kLargestCid ? kLargestCid : static_cast<std::uint32_t>(value);
  }
  if (cid.is_number_integer()) {
    auto value = cid.get<std::int64_t>();
    // Must precede the unsigned cast: -1 would become a huge number and give the largest cid.
    if (value < 0) return 0;
    return static_cast<std::uint64_t>(value) > kLargestCid ? kLargestCid : static_cast<std::uint32_t>(value);
  }
  if (cid.is_number_float()) return clamp_cid(cid.get<double>());
  return 0;
}

std::string member_text(const common::json::Value& message, std::string_view key) {
  auto found = message.find(key);
  if (found == message.end()) return {};
  if (found->is_string()) return found->get<std::string>();
  if (found->is_null()) return "null";
  return common::json::write(*found);
}

std::optional<std::string> member_text_or_none(const common::json::Value& message, std::string_view key) {
  auto found = message.find(key);
  // An empty string still counts as present.
  if (found == message.end() || found->is_null()) return std::nullopt;
  return member_text(message, key);
}

std::string trim_and_cut(std::string_view text, std::size_t max_characters) {
  // Trimming first keeps leading white space from using up the limit.
  auto code_points = common::unicode::to_code_points(common::unicode::trim(text));
  if (code_points.size() > max_characters) code_points.resize(max_characters);
  return common::unicode::to_utf8(code_points);
}

std::string strip_control_characters(std::string_view text) {
  auto code_points = common::unicode::to_code_points(text);
  std::erase_if(code_points, common::unicode::is_control);
  return common::unicode::to_utf8(code_points);
}

}  // namespace relaykit
