// The checks a screen's request passes before the local service sees it. The
// input is tried as a path, a screen id, a method and a screen name. What must
// hold: a path that passes is under "/api/" as any URL resolver would read it
// (Boost.URL's dot-segment removal over the decoded path) and keeps the
// check's byte rules; an encoded screen name is plain ASCII that decodes to
// the name's first characters.
#include "remote/bridge_checks.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/unicode.h"
#include "fuzz_support/check.h"

namespace {

// Repeated percent-decoding, as a careless service might do it.
std::string decoded(std::string text) {
  for (;;) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
        out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(text[i]);
      }
    }
    if (out == text) return out;
    text = std::move(out);
  }
}

void check_path(std::string_view path) {
  if (!shell::check_api_path(path)) return;
  FUZZ_CHECK(path.starts_with("/api/") && path.size() >= shell::kMinApiPath && path.size() <= shell::kMaxApiPath);
  for (char c : path) {
    auto byte = static_cast<unsigned char>(c);
    FUZZ_CHECK(byte > 0x20 && byte != 0x7f && c != '#' && c != '\\');
  }
  auto route = decoded(std::string(path.substr(0, path.find('?'))));
  FUZZ_CHECK(route.starts_with("/api/"));
  // The decoded route, resolved: its dot segments removed, it stays under /api/.
  std::string plain;
  for (char c : route) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || c == '%' || c == '?' || c == '#' || c == '\\') return;  // not a URL path
    plain.push_back(c);
  }
  auto url = boost::urls::parse_origin_form(plain);
  if (!url) return;
  boost::urls::url resolved = *url;
  resolved.normalize_path();
  FUZZ_CHECK(resolved.path().starts_with("/api/") || resolved.path() == "/api");
}

void check_name(std::string_view name) {
  auto encoded = shell::encode_screen_name(name);
  std::string back;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '%') {
      FUZZ_CHECK(i + 2 < encoded.size());
      back.push_back(static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      FUZZ_CHECK(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '~');
      back.push_back(c);
    }
  }
  FUZZ_CHECK(common::unicode::is_valid_utf8(back));
  auto points = common::unicode::to_code_points(back);
  FUZZ_CHECK(points.size() <= shell::kMaxScreenNameChars);
  for (char32_t c : points) FUZZ_CHECK(!common::unicode::is_control(c));
  auto given = common::unicode::to_code_points(name);
  bool plain = given.size() <= shell::kMaxScreenNameChars &&
               std::none_of(given.begin(), given.end(), [](char32_t c) { return common::unicode::is_control(c); });
  if (plain) FUZZ_CHECK(back == name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz_support::as_text(data, size);
  check_path(text);
  if (shell::check_screen_id(text)) {
    FUZZ_CHECK(!text.empty() && text.size() <= shell::kMaxScreenId);
    for (char c : text)
      FUZZ_CHECK(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == ':' || c == '-');
  }
  if (auto method = shell::forwarded_method(text)) {
    FUZZ_CHECK(*method == "GET" || *method == "POST" || *method == "PUT" || *method == "PATCH" || *method == "DELETE");
    FUZZ_CHECK(method->size() == text.size());
  }
  auto lossy = shell::lossy_utf8(text);
  FUZZ_CHECK(common::unicode::is_valid_utf8(lossy));
  if (common::unicode::is_valid_utf8(text)) {
    FUZZ_CHECK(lossy == text);
    check_name(text);
  }
  return 0;
}
