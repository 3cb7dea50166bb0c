// The installation of the pending update: download with progress, signature,
// installation and restart, each step written into the update record.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "update/update_check.h"
#include "update/updates.h"
#include "webview/app.h"

namespace shell {

// When a download reports its progress: about every 2 % of a stated size and
// at its last byte, else every MiB.
class ProgressSteps {
 public:
  static constexpr std::uint64_t kUnsizedStep = 1'048'576;
  // The progress object to write for this piece, if one is due.
  std::optional<nlohmann::json> on_piece(std::uint64_t bytes, std::optional<std::uint64_t> total);

 private:
  std::uint64_t received_ = 0;
  std::uint64_t last_report_ = 0;
};

// What an installation needs of the program; tests give their own restart.
struct InstallRun {
  std::function<BuiltUpdater()> build;
  std::function<std::optional<std::string>()> not_installable;
  // Asks the program to restart; false when it cannot.
  std::function<bool()> restart;
};

inline constexpr const char* kRestartFailed =
    "The update was installed, but Lumareth couldn't restart itself: close Lumareth and start it again.";

// The installation, blocking the calling thread to its end.
void install_update(Updates& updates, const InstallRun& run);
void install_update(webview::App app, std::shared_ptr<Updates> updates);

// Fails with the reason why update_install refuses now, if it does.
std::expected<void, std::string> update_install_refusal(const Updates& updates,
                                                        const std::optional<std::string>& not_installable);
// The command: refuses, or starts the installation on its own thread and
// answers {"started": true}.
std::expected<nlohmann::json, std::string> update_install(webview::App app, std::shared_ptr<Updates> updates);

}  // namespace shell
