// The computer's name: the hostname file, then the hostname program, then a
// fixed fallback; control characters dropped, cut to 60 characters.
#include "host/computer_name.h"

#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "common/child_process.h"
#include "common/eintr.h"
#include "common/unicode.h"

namespace shell {

namespace {

constexpr std::size_t kNameCharactersMax = 60;
constexpr std::string_view kFallbackName = "This computer";

// The trimmed text, or nothing when it is empty.
std::optional<std::string> non_empty_trimmed(std::string_view text) {
  std::string_view trimmed = common::unicode::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The whole file as UTF-8 text, trimmed; nothing when it is missing, cannot be
// read, is not UTF-8 or holds only white space.
std::optional<std::string> name_from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = std::move(content).str();
  if (!common::unicode::is_valid_utf8(text)) return std::nullopt;
  return non_empty_trimmed(text);
}

std::string read_all(common::UniqueFd& fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t got = common::retry_on_eintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
    if (got <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

// The program's standard output when it exits with status 0, made valid
// UTF-8 and trimmed.
std::optional<std::string> name_from_program(const std::string& program) {
  common::ChildOptions options{.program = program,
                               .arguments = {},
                               .environment = std::nullopt,
                               .cwd = std::nullopt,
                               .stdin_mode = common::Stdio::Null,
                               .stdout_mode = common::Stdio::Pipe,
                               .stderr_mode = common::Stdio::Null};
  auto child = common::ChildProcess::spawn(options);
  if (!child) return std::nullopt;
  std::string output = read_all(child->output());
  auto status = child->wait();
  if (!status || !status->success()) return std::nullopt;
  return non_empty_trimmed(common::unicode::to_valid_utf8(output));
}

// Without Unicode control characters (U+0000 to U+001F, U+007F to U+009F), at
// most the first 60 characters.
std::string shown_name(std::string_view raw) {
  std::u32string kept;
  for (char32_t c : common::unicode::to_code_points(raw)) {
    if (common::unicode::is_control(c)) continue;
    if (kept.size() == kNameCharactersMax) break;
    kept.push_back(c);
  }
  return common::unicode::to_utf8(kept);
}

}  // namespace

std::string computer_name(const ComputerNameSources& sources) {
  std::optional<std::string> raw = name_from_file(sources.hostname_file);
  if (!raw) raw = name_from_program(sources.hostname_program);
  return shown_name(raw ? *raw : kFallbackName);
}

}  // namespace shell
