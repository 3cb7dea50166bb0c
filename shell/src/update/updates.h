// The update record the pages read with update_status, the update the last
// check found, and whether this installation can update itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "updater/updater.h"

namespace shell {

// Shared by reference count between the setup step, the update commands,
// the update-check thread and the installation threads. Two locks, never held
// together: record_lock_ guards record_, pending_lock_ guards pending_. Each is
// held only for a copy or a write, never across a network wait.
class Updates {
 public:
  explicit Updates(nlohmann::json first) : record_(std::move(first)) {}

  // A copy of the record, taken under its lock.
  nlohmann::json snapshot() const;
  // Changes the record under its lock.
  void write(const std::function<void(nlohmann::json&)>& change);

  std::optional<updater::Update> pending() const;
  bool has_pending() const;
  void set_pending(std::optional<updater::Update> update);

  // Set while an installation runs; a check changes nothing meanwhile.
  bool install_running() const { return install_running_.load(); }
  // True when this call set the flag (it was clear).
  bool begin_install() { return !install_running_.exchange(true); }
  void end_install() { install_running_.store(false); }

 private:
  mutable std::mutex record_lock_;
  nlohmann::json record_;
  mutable std::mutex pending_lock_;
  std::optional<updater::Update> pending_;
  std::atomic<bool> install_running_{false};
};

// None when the program knows the package it was installed from; otherwise
// the sentence that says why it does not update itself.
std::optional<std::string> not_installable_reason();

// The first record: supported, state "idle", the current version, and
// whether and why not it can be installed.
nlohmann::json first_update_record(const std::string& version, const std::optional<std::string>& reason);

// What update_status answers.
nlohmann::json update_snapshot(const Updates& updates);

// The wall clock in whole milliseconds since 1970 (0 for a clock set before).
std::int64_t wall_clock_ms();

}  // namespace shell
