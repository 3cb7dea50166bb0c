// The task that follows the computer's name and tells the host and its
// connected screens when it changes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "asyncrt/runtime.h"
#include "host/host.h"
#include "host/remote_host.h"

namespace shell {

struct ComputerNameWatch {
  std::chrono::milliseconds period{60'000};
  // Blocking; run off the runtime's workers. Empty: computer_name().
  std::function<std::string()> read_name;
};

// Reads the name at once and then once per period (missed ticks are not made
// up). On a change it stores the name as the host's, sends the "host" greeting
// to every greeted screen and raises the counter. Ends at the first tick at
// which the host is gone; holds the host only while it handles a tick.
asyncrt::Task<void> watch_computer_name(ComputerNameWatch params, std::weak_ptr<relaykit::Host> host,
                                        std::shared_ptr<ChangeCounter> changes);

}  // namespace shell
