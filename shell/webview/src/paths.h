// POSIX path texts and the user's folders, for the path commands and the
// application's data directory. Pure functions of their arguments and the
// environment; nothing here touches the file system.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace webview::paths {

// Lexical rules of POSIX paths: "." and empty segments go, ".." takes the
// segment before it (and stays at the front of a relative path, vanishes at
// the root); a trailing "/" is kept; "" becomes ".".
std::string normalize(std::string_view path);
// The non-empty segments joined with "/" and normalised; "." for none.
std::string join(const std::vector<std::string>& segments);
// The absolute path the segments name, read from right to left until one is
// absolute, and from `cwd` when none is; normalised, no trailing "/".
std::string resolve(const std::vector<std::string>& segments, std::string_view cwd);
// The last segment (trailing "/" ignored), without `ext` when it ends with it
// and is longer than it.
std::string basename(std::string_view path, std::string_view ext = {});
// Everything before the last segment, without the "/" after it; "." for a
// bare name, "/" for the root.
std::string dirname(std::string_view path);
// From the last "." of the last segment on; "" when that segment has no "."
// but at its start, or is "..".
std::string extname(std::string_view path);
bool is_absolute(std::string_view path);

// The user's home folder: HOME, else the account's.
std::expected<std::filesystem::path, std::string> home_dir();
// An XDG base folder: the variable's value when it is an absolute path, else
// the home folder joined with `fallback` (".local/share" for XDG_DATA_HOME).
std::expected<std::filesystem::path, std::string> xdg_dir(const char* variable, std::string_view fallback);

}  // namespace webview::paths
