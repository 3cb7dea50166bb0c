// The host's persistence interface: its state and its event log, loaded and saved whole.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "host/records.h"

namespace relaykit {

// A file-system style error: a kind and a message.
struct StoreError {
  enum class Kind { Io, InvalidData, Other };
  Kind kind = Kind::Other;
  std::string message;
  std::error_code code;  // for Io
};

// Shared by the host; every operation may be called from any task or thread.
class Store {
 public:
  virtual ~Store() = default;
  // Nothing when no state is stored yet.
  virtual std::expected<std::optional<HostState>, StoreError> load_state() = 0;
  virtual std::expected<void, StoreError> save_state(const HostState& state) = 0;
  // Oldest first; empty when no log is stored yet.
  virtual std::expected<std::vector<LogEntry>, StoreError> load_log() = 0;
  // Replaces the stored log with the whole list.
  virtual std::expected<void, StoreError> save_log(const std::vector<LogEntry>& entries) = 0;
};

}  // namespace relaykit
