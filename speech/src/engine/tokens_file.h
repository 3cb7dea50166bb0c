// The syntax of a model's "tokens.txt" as the recognition library reads it:
// the library ends the whole process on a line it cannot parse, so every
// tokens file is checked before the library is given it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "engine/engine_error.h"

namespace speech {

// One token a line: "SYMBOL ID" or "ID" alone, separated by blanks or tabs;
// blank lines pass. The error names the first line that does not fit.
std::expected<void, LoadFailed> check_tokens_text(std::string_view text);

// Reads the file and checks it; the error is the read's or the syntax's.
std::expected<void, LoadFailed> check_tokens_file(const std::string& path);

}  // namespace speech
