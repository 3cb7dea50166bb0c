// Only the service's API is reachable from a screen: the path check keeps a screen
// from naming anything outside "/api/", however the service decodes the path.
#include "remote/bridge_checks.h"

#include <algorithm>

#include "common/unicode.h"

namespace shell {

namespace {

constexpr std::string_view kApiPrefix = "/api/";
constexpr std::array<std::string_view, 5> kForwardedMethods = {"GET", "POST", "PUT", "PATCH", "DELETE"};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One round of percent-decoding: "%XX" becomes its byte; a "%" not followed by two
// hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_digit(text[i + 1]), low = hex_digit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool holds_encoded_separator(std::string_view text) {
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] != '%') continue;
    char a = text[i + 1], b = static_cast<char>(text[i + 2] | 0x20);
    if ((a == '2' && b == 'f') || (a == '5' && b == 'c')) return true;
  }
  return false;
}

// A segment is refused when it hides a separator or decodes to a dot segment.
bool is_safe_segment(std::string_view raw) {
  std::string segment(raw);
  for (;;) {
    if (holds_encoded_separator(segment)) return false;
    std::string decoded = percent_decode(segment);
    if (decoded == segment) break;
    segment = std::move(decoded);
  }
  return segment != "." && segment != "..";
}

bool is_forbidden_path_byte(unsigned char c) { return c <= 0x20 || c == '#' || c == '\\' || c == 0x7F; }

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

}  // namespace

bool check_api_path(std::string_view path) {
  if (path.size() < kMinApiPath || path.size() > kMaxApiPath || !path.starts_with(kApiPrefix)) return false;
  if (std::ranges::any_of(path, [](char c) { return is_forbidden_path_byte(static_cast<unsigned char>(c)); }))
    return false;
  std::string_view route = path.substr(0, path.find('?'));
  std::size_t start = 0;
  for (;;) {
    std::size_t end = route.find('/', start);
    if (!is_safe_segment(route.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)))
      return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool check_screen_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxScreenId) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == ':' || c == '-';
  });
}

std::optional<std::string> forwarded_method(std::string_view method) {
  std::string upper(method);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (std::ranges::find(kForwardedMethods, upper) == kForwardedMethods.end()) return std::nullopt;
  return upper;
}

std::string encode_screen_name(std::string_view name) {
  std::u32string kept;
  for (char32_t c : common::unicode::to_code_points(name)) {
    if (kept.size() == kMaxScreenNameChars) break;
    if (!common::unicode::is_control(c)) kept.push_back(c);
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : common::unicode::to_utf8(kept)) {
    if (is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 0xF]};
    }
  }
  return out;
}

BridgeHeaders bridge_headers(std::string_view remote_token, std::string_view screen_id, std::string_view screen_name) {
  return {{{"X-Lumareth-Remote", std::string(remote_token)},
           {"X-Lumareth-Screen", std::string(screen_id)},
           {"X-Lumareth-Screen-Name", encode_screen_name(screen_name)}}};
}

std::string lossy_utf8(std::string_view bytes) {
  if (common::unicode::is_valid_utf8(bytes)) return std::string(bytes);
  return common::unicode::to_utf8(common::unicode::to_code_points(bytes));
}

}  // namespace shell
