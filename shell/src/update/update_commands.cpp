// The update commands' bodies behind the command dispatcher.
#include "update/update_commands.h"

#include "update/update_check.h"
#include "update/update_install.h"

namespace shell {
namespace {

// Routes the three update commands to the shared Updates and answers each call with resolve or
// reject. Status and install are answered before invoke_update_command returns; a check is
// answered by this spawned task, which takes its arguments by value because it outlives that call.
asyncrt::Task<void> answer_check(webview::App app, std::shared_ptr<Updates> updates, webview::Invoke call) {
  nlohmann::json record = co_await check_for_update(updates, build_updater(app), wall_clock_ms);
  call.resolve(record);
}

}  // namespace

bool invoke_update_command(webview::App& app, webview::Invoke& call) {
  const std::string& name = call.command();
  // Tested before the state lookup, so other commands are passed on even while Updates is missing.
  if (name != "update_status" && name != "update_check" && name != "update_install") return false;
  std::shared_ptr<Updates> updates = app.try_state<Updates>();
  if (!updates) {
    call.reject("Lumareth is still starting.");
    return true;
  }
  if (name == "update_status") {
    call.resolve(update_snapshot(*updates));
  } else if (name == "update_check") {
    app.runtime().spawn(answer_check(app, updates, call));
  } else if (auto started = update_install(app, updates)) {
    call.resolve(*started);
  } else {
    call.reject(started.error());
  }
  return true;
}

}  // namespace shell
