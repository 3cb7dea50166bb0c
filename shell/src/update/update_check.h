// The check for a newer version, the update-check thread and the updater
// built from the configuration's settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "asyncrt/runtime.h"
#include "update/updates.h"
#include "updater/updater.h"
#include "webview/app.h"

namespace shell {

using BuiltUpdater = std::expected<updater::Updater, updater::Error>;

// Settings from the configuration's "updater" entry; fails when the entry
// names no feed.
std::expected<updater::Settings, updater::Error> updater_settings(const nlohmann::json& entry, std::string ca_pem,
                                                                  webview::SemVer current,
                                                                  std::optional<std::string> package_kind);
// The updater of this program, from its generated configuration.
BuiltUpdater build_updater(const webview::App& app);

// Runs one check and writes its outcome into the record; answers a copy of
// the record as the check left it. Changes nothing while an installation runs.
asyncrt::Task<nlohmann::json> check_for_update(std::shared_ptr<Updates> updates, BuiltUpdater built,
                                               std::function<std::int64_t()> now_ms);

// What the update-check loop needs of the world; tests shorten and count.
struct CheckLoop {
  std::function<std::int64_t()> now_ms = wall_clock_ms;
  // Sleeps; false ends the loop (only tests do that).
  std::function<bool(std::chrono::milliseconds)> sleep;
  std::function<bool()> installable;
  std::function<void()> run_check;  // one check, to its end
};

inline constexpr auto kFirstCheckDelay = std::chrono::seconds(5);
inline constexpr auto kCheckWake = std::chrono::seconds(3600);
inline constexpr std::int64_t kCheckEveryMs = 86'400'000;

void run_update_check_loop(Updates& updates, const CheckLoop& loop);
// The update-check thread's body; never returns.
void update_check_loop(webview::App app);

}  // namespace shell
