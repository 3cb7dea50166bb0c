/*
 * Deletes the files in a folder whose writing process has ended. A callback names the writer of
 * each entry; entries without a writer, from this process or from a running one stay, as do
 * folders.
 */
#include "common/stale_temporaries.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace common {
namespace {

std::optional<unsigned long> leading_number(std::string_view& text) {
  unsigned long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

}  // namespace

// Signal 0 only probes. A process we may not signal gives EPERM and still counts as running.
bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// With prefix "a." and `numbered`, "a.412-7" gives 412, while "a.412" and "a.412-7x" give nothing.
std::optional<pid_t> writer_of(std::string_view name, std::string_view prefix, bool numbered) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  auto pid = leading_number(name);
  // Zero or a negative pid would make kill address a process group, so neither may pass the cast
  // below.
  if (!pid || *pid == 0 || *pid > static_cast<unsigned long>(INT32_MAX)) return std::nullopt;
  if (numbered) {
    if (!name.starts_with('-')) return std::nullopt;
    name.remove_prefix(1);
    if (!leading_number(name)) return std::nullopt;
  }
  if (!name.empty()) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

void remove_stale_temporaries(const std::filesystem::path& folder,
                              const std::function<std::optional<pid_t>(std::string_view name)>& writer) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return;
  for (const auto& entry : entries) {
    auto pid = writer(entry.path().filename().native());
    if (!pid || *pid == ::getpid() || process_runs(*pid)) continue;
    std::error_code ignored;
    if (entry.is_directory(ignored)) continue;
    ::unlink(entry.path().c_str());
  }
}

}  // namespace common
