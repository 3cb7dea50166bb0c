// Following the computer's name: a blocking read on a thread of its own per
// tick, then a compare-and-store under the host's name lock.
#include "host/computer_name_watch.h"

#include <optional>
#include <thread>
#include <utility>

#include "asyncrt/oneshot.h"
#include "asyncrt/timer.h"
#include "common/unicode.h"
#include "host/channel_frames.h"
#include "host/computer_name.h"

namespace shell {

namespace {

// Runs `read` on a new thread and waits for its name; nothing when the thread
// cannot start or the read throws.
asyncrt::Task<std::optional<std::string>> read_off_the_workers(std::function<std::string()> read) {
  auto channel = asyncrt::oneshot_channel<std::string>();
  try {
    std::thread([read = std::move(read), sender = std::move(channel.first)]() mutable {
      try {
        sender.send(read());
      } catch (...) {
        // Dropping the sender ends the wait without a name.
      }
    }).detach();
  } catch (const std::system_error&) {
    co_return std::nullopt;
  }
  co_return co_await channel.second.recv();
}

void greet_screens(relaykit::Host& host) {
  auto connections = relaykit::greeted_connections(host);
  auto greeting = relaykit::host_greeting(host);
  for (const auto& connection : connections) relaykit::send_channel_message(host, *connection, greeting);
}

}  // namespace

asyncrt::Task<void> watch_computer_name(ComputerNameWatch params, std::weak_ptr<relaykit::Host> weak_host,
                                        std::shared_ptr<ChangeCounter> changes) {
  std::function<std::string()> read = params.read_name ? params.read_name : [] { return computer_name(); };
  asyncrt::Interval ticks(params.period);
  for (;;) {
    co_await ticks.tick();
    auto name = co_await read_off_the_workers(read);
    if (!name) continue;
    auto host = weak_host.lock();
    if (!host) co_return;
    std::string trimmed(common::unicode::trim(*name));
    if (trimmed.empty() || !relaykit::set_host_name(*host, trimmed)) continue;
    greet_screens(*host);
    raise_changes(*changes);
  }
}

}  // namespace shell
