// Host events to pairing prompts.
#include "main/remote_events.h"

#include <variant>

#include "main/pairing_prompt.h"

namespace shell {

asyncrt::Task<void> forward_remote_events(webview::App app, asyncrt::BroadcastReceiver<relaykit::HostEvent> events,
                                          std::shared_ptr<relaykit::Host> host) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) {
      if (event.error().kind == asyncrt::RecvError::Kind::Closed) co_return;
      continue;  // lagged: the lost events are not fetched again
    }
    auto* asked = std::get_if<relaykit::HostEvent::PairingRequested>(&event->value);
    if (!asked) continue;
    PromptJob job{app, std::move(asked->request), host};
    // Refused once the event loop has ended: the request then runs out.
    (void)app.run_on_main_thread([job = std::move(job)]() mutable { show_pairing_prompt(std::move(job)); });
  }
}

}  // namespace shell
