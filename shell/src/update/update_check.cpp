// The check: "checking", then the outcome (current, available or failed)
// with the time it ended; and the loop that runs it about once a day.
#include "update/update_check.h"

#include <thread>

#include "update/run_blocking.h"
#include "update/update_error_message.h"

namespace shell {
namespace {

using CheckOutcome = std::expected<std::optional<updater::Update>, updater::Error>;

// Builds an updater from the configuration, runs its check and writes the outcome into the shared
// Updates, as the pending update and as the JSON record. check_for_update writes "checking" first,
// then hands the outcome to one of the three record helpers, which each stamp checkedAt.
// run_update_check_loop reads that stamp back to decide whether a day has passed, so the record is
// its only memory of the last check. A failed check keeps an update found earlier, while a check
// that finds nothing newer drops it.
void record_failure(Updates& updates, const updater::Error& error, std::int64_t at) {
  // Read before write(), whose callback runs under the record lock: has_pending() takes the other
  // lock, and the two are never held together.
  bool pending = updates.has_pending();
  std::string sentence = update_error_message(error);
  updates.write([&](nlohmann::json& r) {
    r["state"] = pending ? "available" : "failed";
    r["error"] = sentence;
    r["checkedAt"] = at;
  });
}

void record_nothing_newer(Updates& updates, std::int64_t at) {
  // With nothing pending, update_install refuses until a later check finds an update again.
  updates.set_pending(std::nullopt);
  updates.write([&](nlohmann::json& r) {
    r["state"] = "current";
    r["checkedAt"] = at;
    r["version"] = nullptr;
    r["notes"] = nullptr;
    r["date"] = nullptr;
  });
}

void record_update(Updates& updates, updater::Update update, std::int64_t at) {
  nlohmann::json version = update.version;
  nlohmann::json notes = update.notes ? nlohmann::json(*update.notes) : nlohmann::json(nullptr);
  // The date comes from the raw feed document; without a "pub_date" the record gets null.
  auto date = update.document.find("pub_date");
  nlohmann::json pub_date = date == update.document.end() ? nlohmann::json(nullptr) : *date;
  // The fields above are copied out first because this move empties update. It also precedes the
  // write, so a page that reads "available" finds an update to install.
  updates.set_pending(std::move(update));
  updates.write([&](nlohmann::json& r) {
    r["state"] = "available";
    r["version"] = version;
    r["notes"] = notes;
    r["date"] = pub_date;
    r["checkedAt"] = at;
  });
}

std::int64_t last_checked(const Updates& updates) {
  nlohmann::json record = updates.snapshot();
  auto found = record.find("checkedAt");
  // A missing, non-integer or negative stamp gives 0, which the loop takes as never checked.
  if (found == record.end() || !found->is_number_integer()) return 0;
  std::int64_t value = found->get<std::int64_t>();
  return value < 0 ? 0 : value;
}

}  // namespace

std::expected<updater::Settings, updater::Error> updater_settings(const nlohmann::json& entry, std::string ca_pem,
                                                                  webview::SemVer current,
                                                                  std::optional<std::string> package_kind) {
  updater::Settings s;
  // A null entry, as build_updater passes when there is none, skips all the reads and ends in the
  // "no update feed" error. Members of the wrong type are passed over: endpoints ["a", 5] yields
  // just "a".
  if (entry.is_object()) {
    if (auto e = entry.find("endpoints"); e != entry.end() && e->is_array())
      for (const auto& url : *e)
        if (url.is_string()) s.endpoints.push_back(url);
    if (auto k = entry.find("pubkey"); k != entry.end() && k->is_string()) s.pubkey = *k;
    if (auto r = entry.find("requireSignedVersion"); r != entry.end() && r->is_boolean()) s.require_signed_version = *r;
  }
  if (s.endpoints.empty())
    return std::unexpected(updater::Error{.kind = updater::ErrorKind::Other, .detail = "no update feed is configured"});
  s.ca_pem = std::move(ca_pem);
  s.current = std::move(current);
  s.package_kind = std::move(package_kind);
  return s;
}

BuiltUpdater build_updater(const webview::App& app) {
  const auto& plugins = app.context().config.plugins;
  auto entry = plugins.find("updater");
  auto settings =
      updater_settings(entry == plugins.end() ? nlohmann::json(nullptr) : entry->second,
                       app.context().config.update_ca_pem, app.context().package.version, webview::package_kind());
  if (!settings) return std::unexpected(settings.error());
  return updater::Updater(std::move(*settings));
}

asyncrt::Task<nlohmann::json> check_for_update(std::shared_ptr<Updates> updates, BuiltUpdater built,
                                               std::function<std::int64_t()> now_ms) {
  // Tested before "checking" is written, which would otherwise replace the installation's state in
  // the record.
  if (updates->install_running()) co_return updates->snapshot();
  updates->write([](nlohmann::json& r) {
    r["state"] = "checking";
    r["error"] = nullptr;
  });
  // Starts as a failure: the build error when there is no updater, else a default Error that
  // stands if the receiver yields no answer.
  CheckOutcome outcome = std::unexpected(built ? updater::Error{} : built.error());
  if (built) {
    // The updater moves into the closure, so the blocking work owns it.
    auto receiver = start_blocking([u = std::move(*built)] { return u.check(); });
    std::optional<CheckOutcome> answer = co_await receiver.recv();
    if (answer) outcome = std::move(*answer);
  }
  // Taken after the wait, so checkedAt is the end of the check.
  std::int64_t at = now_ms();
  // The outer layer must be tested first: reading the optional out of a failed outcome is
  // undefined.
  if (!outcome)
    record_failure(*updates, outcome.error(), at);
  else if (!*outcome)
    record_nothing_newer(*updates, at);
  else
    record_update(*updates, std::move(**outcome), at);
  co_return updates->snapshot();
}

void run_update_check_loop(Updates& updates, const CheckLoop& loop) {
  if (!loop.sleep(kFirstCheckDelay)) return;
  for (;;) {
    std::int64_t now = loop.now_ms();
    if (loop.installable()) {
      std::int64_t checked = last_checked(updates);
      // A stamp ahead of the clock, as after the clock was set back, counts as age 0 instead of
      // negative.
      std::int64_t age = checked > now ? 0 : now - checked;
      // A stamp 23 hours old is 82,800,000 ms, below 86,400,000, so the check waits for a later
      // wake. Failed checks are stamped too and wait as long.
      if (checked == 0 || age >= kCheckEveryMs) loop.run_check();
    }
    if (!loop.sleep(kCheckWake)) return;
  }
}

void update_check_loop(webview::App app) {
  std::shared_ptr<Updates> updates = app.try_state<Updates>();
  if (!updates) return;
  // block_on holds this thread until the check has written its stamp, so the next wake sees it.
  // Each check gets a new updater because check_for_update consumes the one it is given.
  CheckLoop loop{.now_ms = wall_clock_ms,
                 .sleep =
                     [](std::chrono::milliseconds d) {
                       std::this_thread::sleep_for(d);
                       return true;
                     },
                 .installable = [] { return !not_installable_reason(); },
                 .run_check =
                     [app, updates] {
                       (void)app.runtime().block_on(check_for_update(updates, build_updater(app), wall_clock_ms));
                     }};
  run_update_check_loop(*updates, loop);
}

}  // namespace shell
