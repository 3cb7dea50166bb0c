// Texts from outside (a tablet's name, a notice) made fit to show the person
// as plain text on one line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace shell {

// The text without control characters (U+0000 to U+001F, U+007F to U+009F)
// and without the line and paragraph separators U+2028 and U+2029. Bytes
// that are not UTF-8 become U+FFFD.
std::string one_line_text(std::string_view text);

// At most `limit` code points of valid UTF-8 text.
std::string first_characters(std::string_view text, std::size_t limit);

}  // namespace shell
