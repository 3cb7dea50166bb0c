// POSIX path texts and the user's XDG folders.
#include "paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace webview::paths {
namespace {

// The segments of a path after "." and ".." are applied; ".." stays at the
// front of a relative path.
std::string normal_segments(std::string_view path, bool absolute) {
  std::vector<std::string_view> kept;
  std::size_t at = 0;
  // The bound includes path.size(), where find and substr still work and give an empty last
  // segment; at = end + 1 then passes it and ends the loop, also for an empty path.
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(at, end - at);
    at = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // Only a real segment can be taken back: "a/../../b" drops "a", then keeps the second ".."
      // and gives "../b". In an absolute path the surplus ".." is dropped, so "/../a" gives "a".
      if (!kept.empty() && kept.back() != "..")
        kept.pop_back();
      else if (!absolute)
        kept.push_back(segment);
      continue;
    }
    kept.push_back(segment);
  }
  std::string out;
  for (std::string_view segment : kept) {
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out;
}

// A lone "/" survives, so "//" becomes "/" and last_segment can still tell the root from a name.
std::string_view without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string_view last_segment(std::string_view path) {
  path = without_trailing_slashes(path);
  if (path == "/") return {};
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string normalize(std::string_view path) {
  if (path.empty()) return ".";
  bool absolute = path.front() == '/';
  std::string out = normal_segments(path, absolute);
  if (out.empty() && !absolute) out = ".";
  // For the root, out is empty here and gets no second slash, so "/" stays "/"; "a/../" has become
  // "." and ends as "./".
  if (!out.empty() && path.back() == '/') out += '/';
  return absolute ? "/" + out : out;
}

std::string join(const std::vector<std::string>& segments) {
  std::string joined;
  for (const std::string& segment : segments) {
    if (segment.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += segment;
  }
  return joined.empty() ? "." : normalize(joined);
}

std::string resolve(const std::vector<std::string>& segments, std::string_view cwd) {
  std::string path;
  bool absolute = false;
  // Each segment goes in front of those already read: {"/a", "/c", "d"} builds "d/", then "/c/d/",
  // and stops before "/a".
  for (auto it = segments.rbegin(); it != segments.rend() && !absolute; ++it) {
    if (it->empty()) continue;
    path = *it + "/" + path;
    absolute = it->front() == '/';
  }
  if (!absolute) path = std::string(cwd) + "/" + path;
  return "/" + normal_segments(path, true);
}

std::string basename(std::string_view path, std::string_view ext) {
  std::string_view base = last_segment(path);
  // The size test keeps a name that is nothing but the extension: ".txt" without ".txt" stays
  // ".txt".
  if (!ext.empty() && base.size() > ext.size() && base.ends_with(ext)) base.remove_suffix(ext.size());
  return std::string(base);
}

std::string dirname(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  // The last "/" that comes before the last segment, trailing ones skipped.
  std::size_t end = std::string_view::npos;
  bool in_trailing_slashes = true;
  // Index 0 is left out, so the root's slash is never taken as the separator and the unsigned
  // index cannot wrap. For "a/b//" the scan skips both trailing slashes, passes "b" and stops at
  // 1, giving "a".
  for (std::size_t i = path.size() - 1; i >= 1; --i) {
    if (path[i] != '/') {
      in_trailing_slashes = false;
    } else if (!in_trailing_slashes) {
      end = i;
      break;
    }
  }
  if (end == std::string_view::npos) return rooted ? "/" : ".";
  if (rooted && end == 1) return "//";
  return std::string(path.substr(0, end));
}

std::string extname(std::string_view path) {
  std::string_view base = last_segment(path);
  if (base == "..") return "";
  std::size_t dot = base.rfind('.');
  // A dot at the start marks a hidden name, not an extension: ".profile" gives "", "a.tar.gz"
  // gives ".gz" and "a." gives ".".
  if (dot == std::string_view::npos || dot == 0) return "";
  return std::string(base.substr(dot));
}

bool is_absolute(std::string_view path) { return path.starts_with('/'); }

std::expected<std::filesystem::path, std::string> home_dir() {
  // An empty HOME counts as unset and falls through to the account entry.
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::filesystem::path(pw->pw_dir);
  return std::unexpected("no home folder");
}

std::expected<std::filesystem::path, std::string> xdg_dir(const char* variable, std::string_view fallback) {
  if (const char* value = std::getenv(variable); value && std::filesystem::path(value).is_absolute())
    return std::filesystem::path(value);
  auto home = home_dir();
  if (!home) return home;
  // The fallback must be relative, since operator/ lets an absolute right side replace the home
  // folder.
  return *home / fallback;
}

}  // namespace webview::paths
