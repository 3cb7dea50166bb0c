// The task that follows the host's two broadcasts: it tells the person at the
// computer when a tablet was paired or removed, and raises the change counter
// for what it receives.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "asyncrt/broadcast.h"
#include "asyncrt/timer.h"
#include "host/host.h"
#include "host/remote_host.h"

namespace shell {

// The monotonic clock on which paired notices are held back. Shared between
// the watcher and whoever made it; both members may be called on any thread.
class HoldBackClock {
 public:
  virtual ~HoldBackClock() = default;
  virtual asyncrt::Clock::time_point now() = 0;
  // Returns once now() has reached `deadline`; cancellable like any Asio wait.
  virtual asyncrt::Task<void> sleep_until(asyncrt::Clock::time_point deadline) = 0;
};

// The steady clock with the runtime's timers.
std::shared_ptr<HoldBackClock> steady_hold_back_clock();

struct HostEventsWatch {
  // How long a paired notice waits for the tablet's first rename.
  std::chrono::milliseconds hold_back{10'000};
  std::shared_ptr<HoldBackClock> clock = steady_hold_back_clock();
};

// One paired tablet whose notice is still held back.
struct PendingNotice {
  std::string screen_id;
  std::string stored_name;  // the screen's name when it was paired
  asyncrt::Clock::time_point deadline;
};

// The notice of a pairing: under `name` when given, else "A tablet (stored)",
// or "A tablet" when the stored name is empty.
Notice paired_notice(const std::optional<std::string>& name, const std::string& stored_name);

// The notice of a removal; `remover_name` is the name of another screen, still
// paired, that asked for it (none: removed here, by itself or by one unknown).
Notice removed_notice(const std::string& removed_name, const std::optional<std::string>& remover_name);

// Runs until either broadcast closes (the host is gone). Host events come
// before renames, renames before held-back notices that fall due. Calls the
// notifier (when there is one) on its own task, one notice at a time; upgrades
// `host` only while it looks a screen up.
asyncrt::Task<void> watch_host_events(Notifier notifier, asyncrt::BroadcastReceiver<relaykit::HostEvent> events,
                                      asyncrt::BroadcastReceiver<relaykit::ScreenNameChange> name_changes,
                                      std::weak_ptr<relaykit::Host> host, std::shared_ptr<ChangeCounter> changes,
                                      HostEventsWatch params = {});

}  // namespace shell
