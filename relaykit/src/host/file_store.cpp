/*
 * Reads and writes the host's two store files, each as one whole text. A load tells a missing file
 * (an empty store) from an unreadable one (Io) and from one whose contents do not parse
 * (InvalidData), so damaged state is not mistaken for a first start. Saves go through a temporary
 * file named after the process id, and load_state uses that name to find the leftovers of ended
 * processes.
 */
#include "host/file_store.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "common/atomic_file.h"

namespace relaykit {

namespace {

StoreError io_error(std::error_code code, const std::string& what, const std::filesystem::path& path) {
  return {StoreError::Kind::Io, what + " " + path.string() + ": " + code.message(), code};
}

// Reads the file; nothing when it does not exist. A link whose target is
// missing is not an empty store: the file may be on a folder that is not there
// right now, and a fresh state would replace the host's key.
std::expected<std::optional<std::string>, StoreError> read_if_present(const std::filesystem::path& path) {
  auto bytes = common::read_file(path);
  if (bytes) return std::move(*bytes);
  std::error_code error = bytes.error();
  if (error == std::errc::no_such_file_or_directory) {
    std::error_code ignored;
    // is_symlink looks at the link itself, while the read followed it; that tells a dangling link
    // from a missing file.
    if (!std::filesystem::is_symlink(path, ignored)) return std::nullopt;
    return std::unexpected(StoreError{
        StoreError::Kind::Io, "cannot read " + path.string() + ": it is a link whose target is missing", error});
  }
  return std::unexpected(io_error(error, "cannot read", path));
}

// The process id in a temporary name "<stem>.tmp<pid>" of one of our files.
std::optional<pid_t> temporary_owner(const std::string& name) {
  // These stems must match the names write_file_atomically makes from state_path and log_path, or
  // leftovers stay behind.
  for (std::string_view stem : {"remote.tmp", "remote-log.tmp"}) {
    if (!name.starts_with(stem) || name.size() == stem.size()) continue;
    std::string_view digits = std::string_view(name).substr(stem.size());
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // The whole rest must be a number in range: "remote.tmp12x" is left alone. Zero and negatives
    // are refused because kill takes them for process groups.
    if (ec == std::errc{} && end == digits.data() + digits.size() && pid > 0) return pid;
  }
  return std::nullopt;
}

// Signal 0 sends nothing and only tests for existence. EPERM means the process exists but may not
// be signalled, so its file is kept.
bool process_runs(pid_t pid) { return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM; }

StoreError invalid_data(const std::string& message) { return {StoreError::Kind::InvalidData, message, {}}; }

}  // namespace

std::expected<void, StoreError> write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  auto folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return std::unexpected(io_error(error, "cannot create", folder));
  }
  auto temp = path;
  // Takes the place of ".json": in process 123, remote.json is written as remote.tmp123, in the
  // same folder, as a rename cannot cross file systems.
  temp.replace_extension("tmp" + std::to_string(::getpid()));
  common::AtomicWrite how{.temp = temp, .mode = 0600, .sync_folder = true};
  auto written = common::write_file_atomically(path, bytes, how);
  if (!written) return std::unexpected(io_error(written.error(), "cannot write", path));
  return {};
}

void FileStore::remove_stale_temporaries() {
  std::error_code error;
  // A directory that cannot be opened gives an empty loop, and load_state goes on to the read.
  for (const auto& entry : std::filesystem::directory_iterator(directory_, error)) {
    auto owner = temporary_owner(entry.path().filename().string());
    if (owner && !process_runs(*owner)) std::filesystem::remove(entry.path(), error);
  }
}

std::expected<std::optional<HostState>, StoreError> FileStore::load_state() {
  remove_stale_temporaries();
  auto bytes = read_if_present(state_path());
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::nullopt;
  auto value = read_store_json(**bytes);
  if (!value) return std::unexpected(invalid_data(value.error()));
  auto state = host_state_from_json(*value);
  if (!state) return std::unexpected(invalid_data(state.error()));
  return std::move(*state);
}

std::expected<void, StoreError> FileStore::save_state(const HostState& state) {
  return write_file_atomically(state_path(), host_state_text(state));
}

std::expected<std::vector<LogEntry>, StoreError> FileStore::load_log() {
  auto bytes = read_if_present(log_path());
  if (!bytes) return std::unexpected(bytes.error());
  // Unlike in load_state, the caller cannot tell a missing file from an empty log.
  if (!*bytes) return std::vector<LogEntry>{};
  auto value = read_store_json(**bytes);
  if (!value) return std::unexpected(invalid_data(value.error()));
  auto entries = log_from_json(*value);
  if (!entries) return std::unexpected(invalid_data(entries.error()));
  return std::move(*entries);
}

std::expected<void, StoreError> FileStore::save_log(const std::vector<LogEntry>& entries) {
  return write_file_atomically(log_path(), log_text(entries));
}

}  // namespace relaykit
