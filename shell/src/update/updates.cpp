// The update record and its first content.
#include "update/updates.h"

#include <chrono>

#include "webview/app.h"

namespace shell {

// Holds the state that the commands, the check and the installation share, and builds the record's
// first content. Readers get copies and writers pass a change to run under the lock, so no
// reference to guarded data outlives its lock. The record and the pending update are locked
// separately, so a caller changing both takes two steps.
nlohmann::json Updates::snapshot() const {
  std::scoped_lock guard(record_lock_);
  return record_;
}

void Updates::write(const std::function<void(nlohmann::json&)>& change) {
  std::scoped_lock guard(record_lock_);
  // The change must not call snapshot() or write() on the same Updates: the mutex is not
  // recursive.
  change(record_);
}

std::optional<updater::Update> Updates::pending() const {
  std::scoped_lock guard(pending_lock_);
  return pending_;
}

bool Updates::has_pending() const {
  std::scoped_lock guard(pending_lock_);
  return pending_.has_value();
}

void Updates::set_pending(std::optional<updater::Update> update) {
  std::scoped_lock guard(pending_lock_);
  pending_ = std::move(update);
}

std::optional<std::string> not_installable_reason() {
  if (webview::package_kind()) return std::nullopt;
  return "This Lumareth wasn't installed by its installer (a build folder): it doesn't update itself.";
}

nlohmann::json first_update_record(const std::string& version, const std::optional<std::string>& reason) {
  // There is no "checkedAt" yet, so the loop's first pass finds a check due.
  return nlohmann::json{{"supported", true},
                        {"state", "idle"},
                        {"current", version},
                        {"installable", !reason.has_value()},
                        {"why", reason ? nlohmann::json(*reason) : nlohmann::json(nullptr)}};
}

nlohmann::json update_snapshot(const Updates& updates) { return updates.snapshot(); }

std::int64_t wall_clock_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

}  // namespace shell
