// The update record the pages read with update_status, and whether this
// installation can update itself.
#pragma once

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace shell {

// Shared by reference count from the setup step on.
struct Updates {
  explicit Updates(nlohmann::json first) : record(std::move(first)) {}
  std::mutex record_lock;
  nlohmann::json record;
  std::mutex pending_lock;
  std::optional<nlohmann::json> pending;  // the update the last check found
  std::atomic<bool> install_running{false};
};

// None when the program knows the package it was installed from; otherwise
// the sentence that says why it does not update itself.
std::optional<std::string> not_installable_reason();

// The first record: supported, state "idle", the current version, and
// whether and why not it can be installed.
nlohmann::json first_update_record(const std::string& version, const std::optional<std::string>& reason);

}  // namespace shell
