// The installation thread: "downloading" with progress, "installing",
// "restarting", or "failed" with the person's sentence.
#include "update/update_install.h"

#include <algorithm>

#include "common/detached_thread.h"
#include "update/update_error_message.h"

namespace shell {
namespace {

// Carries the pending update through download, installation and restart on a thread of its own,
// writing each step into the shared record. update_install refuses or starts that thread;
// install_update then claims the running flag, which keeps checks and further installations out.
// Failures after the claim come through here, which releases the flag before "failed" is written,
// so that a page seeing it can try again.
void record_failure(Updates& updates, const std::string& sentence) {
  updates.end_install();
  updates.write([&](nlohmann::json& r) {
    r["state"] = "failed";
    r["error"] = sentence;
    r["progress"] = nullptr;
  });
}

void set_state(Updates& updates, const char* state) {
  updates.write([&](nlohmann::json& r) { r["state"] = state; });
}

}  // namespace

std::optional<nlohmann::json> ProgressSteps::on_piece(std::uint64_t bytes, std::optional<std::uint64_t> total) {
  received_ += bytes;
  // For 10,000,000 bytes a step is 200,000, so pieces of 65,536 first report at the fourth,
  // 262,144. The minimum of 1 matters for totals under 50, where the division gives 0 and even an
  // empty piece would be due.
  std::uint64_t step = total ? std::max<std::uint64_t>(*total / 50, 1) : kUnsizedStep;
  // The first test reports the last byte even when less than a step has come since the last
  // report.
  bool due = (total && received_ == *total) || received_ - last_report_ >= step;
  if (!due) return std::nullopt;
  last_report_ = received_;
  return nlohmann::json{{"done", received_}, {"total", total ? nlohmann::json(*total) : nlohmann::json(nullptr)}};
}

void install_update(Updates& updates, const InstallRun& run) {
  std::optional<updater::Update> update = updates.pending();
  if (!update) return;
  if (run.not_installable()) return;
  // Claimed last, so the returns above have no flag to release. The exchange lets just one of two
  // competing threads through; the other leaves the record alone.
  if (!updates.begin_install()) return;
  updates.write([](nlohmann::json& r) {
    r["state"] = "downloading";
    r["error"] = nullptr;
    r["progress"] = {{"done", 0}, {"total", nullptr}};
  });

  BuiltUpdater built = run.build();
  // From the claim on, an early return must go through record_failure: a flag left set would block
  // later checks and installations.
  if (!built) return record_failure(updates, update_error_message(built.error()));
  ProgressSteps steps;
  auto on_chunk = [&](std::uint64_t bytes, std::optional<std::uint64_t> total) {
    if (auto progress = steps.on_piece(bytes, total))
      updates.write([&](nlohmann::json& r) { r["progress"] = std::move(*progress); });
  };
  auto staged = built->download(*update, on_chunk, [&] { set_state(updates, "installing"); });
  if (!staged) return record_failure(updates, update_error_message(staged.error()));
  if (auto installed = built->install(*update, *staged); !installed)
    return record_failure(updates, update_error_message(installed.error()));

  // The flag stays set here, so no check or second installation starts while the program restarts.
  set_state(updates, "restarting");
  if (!run.restart()) record_failure(updates, kRestartFailed);
}

void install_update(webview::App app, std::shared_ptr<Updates> updates) {
  InstallRun run{.build = [app] { return build_updater(app); },
                 .not_installable = not_installable_reason,
                 .restart = [app] { return app.restart(); }};
  install_update(*updates, run);
}

std::expected<void, std::string> update_install_refusal(const Updates& updates,
                                                        const std::optional<std::string>& not_installable) {
  if (!updates.has_pending()) return std::unexpected("No update to install: check again.");
  if (not_installable) return std::unexpected(*not_installable);
  // This only reads the flag, so two quick commands may both pass; begin_install settles it on the
  // thread.
  if (updates.install_running()) return std::unexpected("The update is being installed.");
  return {};
}

std::expected<nlohmann::json, std::string> update_install(webview::App app, std::shared_ptr<Updates> updates) {
  if (auto allowed = update_install_refusal(*updates, not_installable_reason()); !allowed)
    return std::unexpected(allowed.error());
  // The thread holds its own copies of app and the shared pointer, since it outlives this call.
  // The answer says that it started, not that the update is installed.
  auto started = common::start_detached_thread({}, [app, updates] { install_update(app, updates); });
  if (!started) return std::unexpected("the installation could not start: " + started.error().message());
  return nlohmann::json{{"started", true}};
}

}  // namespace shell
