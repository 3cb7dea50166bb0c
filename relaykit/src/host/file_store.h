// The Store on one directory: remote.json (the state, pretty) and remote-log.json (the
// log, compact). Keeps nothing in memory; two saves of one file must not overlap, as
// they share one temporary name within the process. Loading the state first removes
// the temporary files that a process which no longer runs left behind (a copy of the
// host's key may be in them).
#pragma once

#include <filesystem>
#include <string_view>

#include "host/store.h"

namespace relaykit {

class FileStore : public Store {
 public:
  explicit FileStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

  std::expected<std::optional<HostState>, StoreError> load_state() override;
  std::expected<void, StoreError> save_state(const HostState& state) override;
  std::expected<std::vector<LogEntry>, StoreError> load_log() override;
  std::expected<void, StoreError> save_log(const std::vector<LogEntry>& entries) override;

  std::filesystem::path state_path() const { return directory_ / "remote.json"; }
  std::filesystem::path log_path() const { return directory_ / "remote-log.json"; }

 private:
  void remove_stale_temporaries();

  std::filesystem::path directory_;
};

// Replaces the file whole: creates missing parent folders, writes and syncs the sibling
// "<stem>.tmp<pid>" (created afresh, without following links, mode 0600 before any byte
// is written) and renames it over the path.
std::expected<void, StoreError> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace relaykit
