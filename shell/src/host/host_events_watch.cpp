// Paired and removed notices: a paired notice waits for the tablet's first
// rename (or its removal, or the hold-back's end) so that it can name the
// tablet as the tablet names itself.
#include "host/host_events_watch.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace shell {

namespace {

using asyncrt::RecvError;
using relaykit::HostEvent;
using relaykit::ScreenNameChange;

// Both methods use the same clock, so a deadline worked out from now() means the same moment to
// sleep_until. It has no state of its own to guard between threads.
class SteadyHoldBackClock : public HoldBackClock {
 public:
  asyncrt::Clock::time_point now() override { return asyncrt::Clock::now(); }
  asyncrt::Task<void> sleep_until(asyncrt::Clock::time_point deadline) override {
    return asyncrt::sleep_until(deadline);
  }
};

// What the watcher keeps between two waits; lives in the watcher's coroutine
// frame and is used only by it.
class HostEventsWatcher {
 public:
  HostEventsWatcher(Notifier notifier, std::weak_ptr<relaykit::Host> host, std::shared_ptr<ChangeCounter> changes,
                    HostEventsWatch params)
      : notifier_(std::move(notifier)),
        host_(std::move(host)),
        changes_(std::move(changes)),
        params_(std::move(params)) {}

  // The clock must not be null: the loop and the deadline code use it unchecked.
  HoldBackClock& clock() { return *params_.clock; }

  // False once the broadcast has closed.
  bool on_host_event(std::expected<HostEvent, RecvError> got) {
    // An error other than Closed brings no event but still raises the counter below, so whoever
    // waits on it looks at the host's state again.
    if (!got && got.error().kind == RecvError::Kind::Closed) return false;
    if (got) std::visit([this](auto& event) { on_event(event); }, got->value);
    raise_changes(*changes_);
    return true;
  }

  bool on_name_change(std::expected<ScreenNameChange, RecvError> got) {
    if (!got && got.error().kind == RecvError::Kind::Closed) return false;
    if (got) {
      // The first rename takes the entry out, so later ones only raise the counter. The name is
      // used even when it equals the stored one: a tablet paired and renamed as "Tab" is shown as
      // "Tab", not as "A tablet (Tab)".
      if (auto entry = take_first(got->screen_id)) show(paired_notice(got->name, entry->stored_name));
    }
    raise_changes(*changes_);
    return true;
  }

  std::optional<asyncrt::Clock::time_point> next_deadline() const {
    if (pending_.empty()) return std::nullopt;
    return std::min_element(pending_.begin(), pending_.end(),
                            [](const auto& a, const auto& b) { return a.deadline < b.deadline; })
        ->deadline;
  }

  // Shows the held-back notices that are due, in their order; the counter
  // stays as it is.
  void on_deadline() {
    auto host = host_.lock();
    auto now = clock().now();
    // Moves the waiting entries to the front and returns the first due one; both groups keep their
    // arrival order. At time 10, deadlines 5, 12, 8 become 12, 5, 8 with the result at 5. A
    // deadline equal to now is due, which agrees with the >= in watch_host_events.
    auto not_due = std::stable_partition(pending_.begin(), pending_.end(),
                                         [now](const PendingNotice& entry) { return entry.deadline > now; });
    // The due entries are moved out before the erase, which destroys what is left of them in
    // pending_.
    std::vector<PendingNotice> due(std::make_move_iterator(not_due), std::make_move_iterator(pending_.end()));
    pending_.erase(not_due, pending_.end());
    std::vector<Notice> notices;
    for (const PendingNotice& entry : due)
      notices.push_back(paired_notice(current_name(host, entry), entry.stored_name));
    // Shown only after all the names are looked up, so a slow notifier does not delay a later
    // lookup.
    for (const Notice& notice : notices) show(notice);
  }

 private:
  void on_event(HostEvent::Paired& paired) {
    auto deadline = clock().now() + params_.hold_back;
    // Keeps at most one entry per screen. With a hold-back of 10 s, a screen paired at 0 s and
    // again at 4 s gets one notice, due at 14 s.
    std::erase_if(pending_, [&](const PendingNotice& entry) { return entry.screen_id == paired.screen.id; });
    pending_.push_back(PendingNotice{paired.screen.id, paired.screen.name, deadline});
  }

  void on_event(HostEvent::Revoked& revoked) {
    const relaykit::Screen& screen = revoked.screen;
    // A pairing still held back is told first, so the person does not read of the removal of a
    // tablet whose pairing was never announced.
    if (auto entry = take_first(screen.id)) {
      std::optional<std::string> name;
      if (screen.name != entry->stored_name) name = screen.name;
      show(paired_notice(name, entry->stored_name));
    }
    show(removed_notice(screen.name, remover_name(screen.id, revoked.by)));
  }

  // Takes the other kinds of event. For Paired and Revoked the plain overloads match equally well,
  // and a non-template is preferred.
  template <class Other>
  void on_event(Other&) {}

  // The name of the screen that removed `removed_id`, when it is another one
  // that the host still knows.
  std::optional<std::string> remover_name(const std::string& removed_id, const std::optional<std::string>& by) {
    if (!by || *by == removed_id) return std::nullopt;
    auto host = host_.lock();
    if (!host) return std::nullopt;
    auto remover = relaykit::find_screen(*host, *by);
    if (!remover) return std::nullopt;
    return remover->name;
  }

  // The screen's name now, when it differs from the one it was paired under.
  static std::optional<std::string> current_name(const std::shared_ptr<relaykit::Host>& host,
                                                 const PendingNotice& entry) {
    // Without a host, a known screen or a changed name the result is empty, and paired_notice
    // falls back to the stored name.
    if (!host) return std::nullopt;
    auto screen = relaykit::find_screen(*host, entry.screen_id);
    if (!screen || screen->name == entry.stored_name) return std::nullopt;
    return screen->name;
  }

  std::optional<PendingNotice> take_first(const std::string& screen_id) {
    auto found = std::find_if(pending_.begin(), pending_.end(),
                              [&](const PendingNotice& entry) { return entry.screen_id == screen_id; });
    if (found == pending_.end()) return std::nullopt;
    // Moved out first, because erase destroys the element and makes the iterator invalid.
    PendingNotice entry = std::move(*found);
    pending_.erase(found);
    return entry;
  }

  void show(const Notice& notice) {
    // Calling an empty std::function would throw and end the watcher.
    if (notifier_) notifier_(notice);
  }

  Notifier notifier_;
  std::weak_ptr<relaykit::Host> host_;
  std::shared_ptr<ChangeCounter> changes_;
  HostEventsWatch params_;
  std::vector<PendingNotice> pending_;  // in arrival order
};

// Closed counts as news too: it has to reach the watcher, whose false return ends the loop.
bool has_news(const auto& got) { return got || got.error().kind != RecvError::Kind::Empty; }

}  // namespace

std::shared_ptr<HoldBackClock> steady_hold_back_clock() { return std::make_shared<SteadyHoldBackClock>(); }

Notice paired_notice(const std::optional<std::string>& name, const std::string& stored_name) {
  std::string shown = name ? *name : stored_name.empty() ? std::string("A tablet") : "A tablet (" + stored_name + ")";
  return Notice{.title = "Lumareth: a tablet was paired",
                .body = shown + " can now work on Lumareth on this computer. Remove it in Settings \u2192 Devices."};
}

Notice removed_notice(const std::string& removed_name, const std::optional<std::string>& remover_name) {
  std::string by = remover_name ? " by " + *remover_name : std::string();
  return Notice{.title = "Lumareth: a tablet was removed",
                .body = removed_name + " was removed" + by + " and can no longer reach this computer."};
}

asyncrt::Task<void> watch_host_events(Notifier notifier, asyncrt::BroadcastReceiver<HostEvent> events,
                                      asyncrt::BroadcastReceiver<ScreenNameChange> name_changes,
                                      std::weak_ptr<relaykit::Host> host, std::shared_ptr<ChangeCounter> changes,
                                      HostEventsWatch params) {
  using namespace boost::asio::experimental::awaitable_operators;
  HostEventsWatcher watcher(std::move(notifier), std::move(host), std::move(changes), std::move(params));
  // Each pass handles one item and starts over, so a host event that arrives during a rename goes
  // before the next rename. The waits below only wake the loop; try_recv takes the item on the
  // next pass.
  for (;;) {
    // Whatever is ready is taken in this order: host events, renames, the deadline.
    if (auto got = events.try_recv(); has_news(got)) {
      if (!watcher.on_host_event(std::move(got))) co_return;
      continue;
    }
    if (auto got = name_changes.try_recv(); has_news(got)) {
      if (!watcher.on_name_change(std::move(got))) co_return;
      continue;
    }
    auto deadline = watcher.next_deadline();
    if (!deadline) {
      // With nothing held back there is no deadline to wait for. The || operator resumes when the
      // first wait completes and cancels the other.
      co_await (events.wait_ready() || name_changes.wait_ready());
      continue;
    }
    // Reached only when both broadcasts were found empty, so a rename already queued at the
    // deadline still names its tablet.
    if (watcher.clock().now() >= *deadline) {
      watcher.on_deadline();
      continue;
    }
    // A wake-up by an event leads to a new next_deadline, since that event may have added or
    // removed an entry.
    co_await (events.wait_ready() || name_changes.wait_ready() || watcher.clock().sleep_until(*deadline));
  }
}

}  // namespace shell
