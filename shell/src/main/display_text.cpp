// Plain one-line texts for dialogs and notices.
#include "main/display_text.h"

#include "common/unicode.h"

namespace shell {
namespace {

bool breaks_the_line(char32_t c) { return common::unicode::is_control(c) || c == 0x2028 || c == 0x2029; }

}  // namespace

std::string one_line_text(std::string_view text) {
  std::u32string kept;
  // Bytes are repaired before decoding. Unwanted characters are dropped, not replaced by a space,
  // so "a\nb" becomes "ab".
  for (char32_t c : common::unicode::to_code_points(common::unicode::to_valid_utf8(text)))
    if (!breaks_the_line(c)) kept.push_back(c);
  return common::unicode::to_utf8(kept);
}

std::string first_characters(std::string_view text, std::size_t limit) {
  std::u32string code_points = common::unicode::to_code_points(text);
  // Cutting by code points never splits a UTF-8 sequence, though the result may be longer than the
  // limit in bytes.
  if (code_points.size() > limit) code_points.resize(limit);
  return common::unicode::to_utf8(code_points);
}

}  // namespace shell
