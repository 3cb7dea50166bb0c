// Header names are RFC 7230 tokens; hop-by-hop and framing headers never cross.
#include "mux/channel_headers.h"

#include <algorithm>
#include <array>

#include "common/unicode.h"

namespace relaykit {

namespace {

// Compared with names already lower-cased, so a new entry must be in lower case to have an effect.
constexpr std::array<std::string_view, 12> kDeniedNames = {
    "connection",          "content-length",   "host", "http2-settings", "keep-alive",        "proxy-authenticate",
    "proxy-authorization", "proxy-connection", "te",   "trailer",        "transfer-encoding", "upgrade"};

constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";

// Changes ASCII letters only and ignores the locale, so the bytes of longer UTF-8 characters pass
// through untouched.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Upper-case letters are missing because header_name lowers them first. Bytes from 0x80 up fail,
// so a name with an accented letter is refused.
bool is_token_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || kTokenPunctuation.find(c) != std::string_view::npos;
}

std::optional<std::string> header_name(std::string_view raw) {
  std::string name = lower_ascii(common::unicode::trim(raw));
  // Measured after trimming, so white space around the name does not count towards the limit.
  if (name.empty() || name.size() > kMaxChannelHeaderName) return std::nullopt;
  if (!std::ranges::all_of(name, is_token_byte)) return std::nullopt;
  return name;
}

std::string_view trim_spaces_and_tabs(std::string_view text) {
  auto first = text.find_first_not_of(" \t");
  // A value of blanks alone becomes empty, which is allowed.
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

bool is_allowed_value(std::string_view value) {
  if (value.size() > kMaxChannelHeaderValue || !common::unicode::is_valid_utf8(value)) return false;
  // Judged by code point, not by byte: U+0085 (C2 85) is refused, while U+00C5 (C3 85) passes
  // although it holds the same second byte.
  for (char32_t c : common::unicode::to_code_points(value)) {
    if (c < 0x20 && c != '\t') return false;
    if (c >= 0x7F && c <= 0x9F) return false;
  }
  return true;
}

// Leaves out the entry about to be replaced, so a replacement is judged by the size the list will
// have afterwards.
std::size_t bytes_without(const HeaderList& list, std::string_view name) {
  std::size_t total = 0;
  for (const auto& [n, v] : list) {
    if (n != name) total += n.size() + v.size();
  }
  return total;
}

}  // namespace

// The order of the checks decides the outcome reported: a denied name is Denied even with a bad
// value, and the byte limit is tested before the count. The list is touched only after the checks
// have passed.
HeaderOutcome filter_channel_headers(HeaderList& list, std::string_view raw_name, std::string_view raw_value) {
  auto name = header_name(raw_name);
  if (!name) return HeaderOutcome::BadName;
  if (std::ranges::find(kDeniedNames, *name) != kDeniedNames.end()) return HeaderOutcome::Denied;
  std::string_view value = trim_spaces_and_tabs(raw_value);
  if (!is_allowed_value(value)) return HeaderOutcome::BadValue;
  if (bytes_without(list, *name) + name->size() + value.size() > kMaxChannelHeaderBytes) return HeaderOutcome::TooLarge;
  auto existing = std::ranges::find(list, *name, &HeaderList::value_type::first);
  if (existing != list.end()) {
    existing->second = std::string(value);
    return HeaderOutcome::Added;
  }
  // Reached only by a new name, so a full list still takes replacements.
  if (list.size() >= kMaxChannelHeaders) return HeaderOutcome::TooMany;
  list.emplace_back(std::move(*name), std::string(value));
  return HeaderOutcome::Added;
}

std::optional<std::string> header_value(const HeaderList& list, std::string_view name) {
  // The name is not trimmed here as it is when offered, so " x" finds nothing.
  std::string wanted = lower_ascii(name);
  auto found = std::ranges::find(list, wanted, &HeaderList::value_type::first);
  if (found == list.end()) return std::nullopt;
  return found->second;
}

}  // namespace relaykit
