// A Store that keeps the host's state and log in memory, for tests and fuzz
// targets. A test can make its saves fail ("disk full").
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "host/store.h"

namespace relaykit::testing {

class MemoryStore final : public Store {
 public:
  MemoryStore() = default;
  explicit MemoryStore(std::optional<HostState> initial) : state(std::move(initial)) {}

  std::expected<std::optional<HostState>, StoreError> load_state() override {
    std::lock_guard lock(mutex);
    return state;
  }
  std::expected<void, StoreError> save_state(const HostState& saved) override {
    if (fail_saves) return std::unexpected(StoreError{StoreError::Kind::Io, "disk full", {}});
    std::lock_guard lock(mutex);
    ++saves;
    state = saved;
    return {};
  }
  std::expected<std::vector<LogEntry>, StoreError> load_log() override {
    std::lock_guard lock(mutex);
    return log;
  }
  std::expected<void, StoreError> save_log(const std::vector<LogEntry>& entries) override {
    std::lock_guard lock(mutex);
    log = entries;
    return {};
  }

  // Guards state, log and saves while a host uses the store.
  std::mutex mutex;
  std::optional<HostState> state;
  std::vector<LogEntry> log;
  int saves = 0;
  std::atomic<bool> fail_saves{false};
};

}  // namespace relaykit::testing
