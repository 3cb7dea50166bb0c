// What one relay connection makes the host hold, and the turns its screens' requests take
// at the application. A relay and its screens decide how much arrives; this is where the
// host decides how much of it it keeps at a time: the socket's reader reads nothing more
// while the link holds its limit, and requests beyond the limits on requests in flight
// wait for their turn, in arrival order, holding their bytes. Nothing is refused; what
// is still waiting when the link or the screen's connection ends ends with it.
#pragma once

#include <cstddef>
#include <memory>

#include "asyncrt/budget.h"
#include "asyncrt/runtime.h"

namespace relaykit {

// The defaults are the product's; tests may change them.
struct LinkLimits {
  // Bytes held for the link outside its outgoing queue (which has a limit of its own)
  // past which nothing more is read from the relay.
  std::size_t held_bytes = std::size_t{16} << 20;
  // Requests the application handles at once, for the whole link and for one screen.
  std::size_t link_requests = 64;
  std::size_t screen_requests = 16;
};

// About what a request costs beside its body while it waits and runs: its task, its
// headers, the screen's record.
constexpr std::size_t kRequestHeldBytes = 4096;

// One per relay connection, made with its socket; shared by the connection's reader (the
// gate on `held`), the relay client, the screens' connections and their request tasks.
// Thread-safe.
struct LinkLoad {
  explicit LinkLoad(LinkLimits limits = {})
      : limits(limits),
        held(asyncrt::make_budget(limits.held_bytes)),
        requests(asyncrt::make_budget(limits.link_requests)) {}

  const LinkLimits limits;
  // Messages read from the relay and not yet handled, messages waiting in the screens'
  // inboxes, requests waiting for their turn or at the application, and their answers
  // until they are queued for the relay.
  const std::shared_ptr<asyncrt::Budget> held;
  // One unit per request at the application.
  const std::shared_ptr<asyncrt::Budget> requests;

  // The link has ended: requests still waiting for their turn get none, and the reader
  // (gone with the socket) is held back no longer.
  void close() {
    held->close();
    requests->close();
  }
};

// A request's turn at the application: one unit of its screen's requests and one of the
// link's, taken in that order, so that a screen with many requests waiting holds no turn
// of the link while it waits for its own. Empty once either has ended.
struct RequestTurn {
  asyncrt::Budget::Room screen;
  asyncrt::Budget::Room link;
  explicit operator bool() const { return screen && link; }
};

inline asyncrt::Task<RequestTurn> take_request_turn(std::shared_ptr<asyncrt::Budget> screen_requests,
                                                    std::shared_ptr<LinkLoad> load) {
  auto screen = co_await screen_requests->room_for(1);
  if (!screen) co_return RequestTurn{};
  auto link = co_await load->requests->room_for(1);
  co_return RequestTurn{std::move(screen), std::move(link)};
}

}  // namespace relaykit
