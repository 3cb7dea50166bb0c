// What one relay connection makes the host hold, and the turns its screens' requests take
// at the application. A relay and its screens decide how much arrives; this is where the
// host decides how much of it it keeps at a time:
// - the link's account (`held`) counts what was read and is not dealt with yet; the
//   socket's reader reads nothing more while it holds its limit;
// - each screen has an account under the link's, for its requests waiting for their turn
//   and the data of its streams toward the application: past its bound, the screen's
//   newest requests are refused and a stream that gets more data is ended, while the
//   other screens are read and served (a request at the application counts in the link's
//   account, bounded by the turns);
// - each stream has an account for each direction, bounded on its own, under the
//   screen's (toward the application) or the link's (toward the screen); the application
//   stops reading a stream's source while what waits toward the screen holds its bound;
// - messages being put together from their pieces count in an account of their own: a
//   piece that would pass its limit ends its message, rather than wait, since waiting
//   could keep the one legitimate large message from ever finishing.
// Requests beyond the limits on requests in flight wait for their turn, in arrival order,
// holding their bytes. What is still waiting when the link or the screen's connection
// ends ends with it.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "asyncrt/budget.h"
#include "asyncrt/runtime.h"

namespace relaykit {

// The defaults are the product's; tests may change them.
struct LinkLimits {
  // Bytes held for the link outside its outgoing queue (which has a limit of its own)
  // past which nothing more is read from the relay.
  std::size_t held_bytes = std::size_t{16} << 20;
  // One screen's share of those: its requests waiting for their turn, and the data of its
  // streams waiting for the application.
  std::size_t screen_held_bytes = std::size_t{4} << 20;
  // What waits in one stream for the application, and for the relay link.
  std::size_t stream_bytes = std::size_t{1} << 20;
  // The pieces of every message being put together on the link.
  std::size_t assembly_bytes = std::size_t{192} << 20;
  // Relay connections one screen may have at once; a newer one replaces the oldest.
  std::size_t screen_connections = 4;
  // Requests the application handles at once, for the whole link and for one screen's
  // connection.
  std::size_t link_requests = 64;
  std::size_t screen_requests = 16;
};

// About what a request costs beside its body while it waits and runs: its task, its
// headers, the screen's record.
constexpr std::size_t kRequestHeldBytes = 4096;

// One per relay connection, made with its socket; shared by the connection's reader (the
// gate on `held`), the relay client, the screens' connections and their request and
// stream tasks. Thread-safe.
class LinkLoad {
 public:
  explicit LinkLoad(LinkLimits limits = {})
      : limits(limits),
        held(asyncrt::make_budget(limits.held_bytes)),
        assembly(asyncrt::make_budget(limits.assembly_bytes)),
        requests(asyncrt::make_budget(limits.link_requests)) {}

  const LinkLimits limits;
  // Messages read from the relay and not yet handled, messages waiting in the screens'
  // inboxes, and under it each screen's account and the accounts of streams toward the
  // screens; answers until they are queued for the relay.
  const std::shared_ptr<asyncrt::Budget> held;
  // The pieces of messages not yet whole.
  const std::shared_ptr<asyncrt::Budget> assembly;
  // One unit per request at the application.
  const std::shared_ptr<asyncrt::Budget> requests;

  // The account of screen `screen_id`, shared by all its connections on this link.
  std::shared_ptr<asyncrt::Budget> screen_account(const std::string& screen_id) {
    std::lock_guard lock(screens_mutex_);
    std::erase_if(screens_, [](const auto& entry) { return entry.second.expired(); });
    auto& entry = screens_[screen_id];
    auto account = entry.lock();
    if (!account) {
      account = asyncrt::make_budget(limits.screen_held_bytes, held);
      entry = account;
    }
    return account;
  }

  // The link has ended: requests still waiting for their turn get none, and the reader
  // (gone with the socket) is held back no longer.
  void close() {
    held->close();
    requests->close();
  }

 private:
  std::mutex screens_mutex_;  // guards screens_
  std::map<std::string, std::weak_ptr<asyncrt::Budget>> screens_;
};

// A request's turn at the application: one unit of its screen's requests and one of the
// link's, taken in that order, so that a screen with many requests waiting holds no turn
// of the link while it waits for its own. Empty once either has ended.
struct RequestTurn {
  asyncrt::Budget::Room screen;
  asyncrt::Budget::Room link;
  explicit operator bool() const { return screen && link; }
};

// The turn at once, when both are free and no request waits for either; none otherwise.
inline std::optional<RequestTurn> try_request_turn(asyncrt::Budget& screen_requests, LinkLoad& load) {
  auto screen = screen_requests.try_hold(1);
  if (!screen) return std::nullopt;
  auto link = load.requests->try_hold(1);
  if (!link) return std::nullopt;
  return RequestTurn{std::move(*screen), std::move(*link)};
}

inline asyncrt::Task<RequestTurn> take_request_turn(std::shared_ptr<asyncrt::Budget> screen_requests,
                                                    std::shared_ptr<LinkLoad> load) {
  auto screen = co_await screen_requests->room_for(1);
  if (!screen) co_return RequestTurn{};
  auto link = co_await load->requests->room_for(1);
  co_return RequestTurn{std::move(screen), std::move(link)};
}

}  // namespace relaykit
