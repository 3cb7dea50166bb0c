// The remote-screens host: the running service the shell starts once. It holds the
// configuration, the host key, the stored state, the event log, the record of the relay
// link and the two broadcasts through which the shell learns what happens.
//
// Shared (std::shared_ptr<Host>); every operation may be called from any thread. The
// records behind locks (the relay link, the state, the log, the computer's name) are
// reached only through with_link, with_state and with_log and the operations below.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "asyncrt/broadcast.h"
#include "asyncrt/notify.h"
#include "asyncrt/oneshot.h"
#include "asyncrt/runtime.h"
#include "asyncrt/unbounded.h"
#include "crypto/p256.h"
#include "handler/app_handler.h"
#include "host/host_event.h"
#include "host/link_load.h"
#include "host/pairing.h"
#include "host/records.h"
#include "host/screen_connection.h"
#include "host/socket_message.h"
#include "host/store.h"
#include "host/ticket.h"
#include "ws/http_client.h"

namespace relaykit {

// The relay client's timings. The defaults are the product's; tests shorten them.
struct RelayTimings {
  std::chrono::milliseconds first_backoff{1000};  // also the wait after a connection that saw "ready"
  std::chrono::milliseconds backoff_cap{30000};
  std::chrono::milliseconds no_ticket_wait{30000};
  std::chrono::milliseconds ping_period{30000};
  std::chrono::milliseconds registration_limit{20000};  // the whole registration request
  std::chrono::milliseconds connect_limit{30000};       // the whole socket connect, name lookup to upgrade
  std::chrono::milliseconds liveness_limit{60000};      // silence from the relay, or a write it does not take
  std::chrono::milliseconds relay_answer_wait{20000};   // a relay request's answer
};

struct HostConfig {
  std::string relay;     // base URL of the relay
  std::string product;   // product id; the first WebSocket subprotocol is "<product>.v1"
  std::string name;      // the computer's name at start
  std::string platform;  // the computer's platform name, told to screens
  std::chrono::milliseconds pairing_ttl{300'000};
  std::uint64_t decision_ttl_max_ms = 0;
  std::uint64_t log_limit = 1000;  // 0 counts as 1
  std::uint64_t pending_pairings_max = 20;
  bool screens_may_list = false;
  bool screens_may_remove = false;
  bool push_events = false;
  bool start_disabled = false;
  std::shared_ptr<TicketProvider> ticket;
  std::shared_ptr<Store> store;
  std::shared_ptr<AppHandler> app;
  std::function<void(const PairingRequest&)> on_pairing_request;  // empty: none
  RelayTimings relay_timings;
  LinkLimits link_limits;
};

// The host's record of its relay connection, behind the host's link lock (Host::with_link).
struct RelayLink {
  std::optional<RelayWriter> writer;  // present while a relay WebSocket is up
  // What the current (or last) relay connection holds; closed with the link.
  std::shared_ptr<LinkLoad> load;
  bool stopping = false;
  bool connected = false;
  std::uint64_t generation = 0;
  std::optional<std::string> error;
  std::map<std::uint32_t, std::shared_ptr<ScreenConnection>> connections;
  std::uint64_t opened = 0;              // connections the relay has announced (ScreenConnection::opened)
  std::vector<PendingPairing> pairings;  // in arrival order
  std::uint64_t next_ref = 0;            // number of the last relay request
  // Relay requests waiting for their answer; dropping an entry wakes its waiter empty.
  std::map<std::uint64_t, asyncrt::OneshotSender<common::json::Value>> pending_requests;
};

// Most entries the replay list of signed decisions keeps.
constexpr std::size_t kReplayListCap = 10000;

struct ScreenStatus {
  std::string id;
  std::string name;
  std::string platform;
  std::int64_t paired_at = 0;
  std::optional<std::int64_t> last_seen;
  bool online = false;
  bool signing = false;
  std::optional<std::string> push;
  bool operator==(const ScreenStatus&) const = default;
};

class Host {
 public:
  // Made only by start_relay_host.
  Host(HostConfig config, KeyPair key, asyncrt::Executor executor, HostState state, std::vector<LogEntry> log);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  // Wakes the relay client, which then sees that the host is gone and ends.
  ~Host();

  const HostConfig config;
  const KeyPair key;
  const asyncrt::Executor executor;                                // where the host's tasks run
  const HttpClient http{config.relay_timings.registration_limit};  // the relay's HTTP calls

  asyncrt::BroadcastSender<HostEvent> events{asyncrt::broadcast_channel<HostEvent>(256)};
  asyncrt::BroadcastSender<ScreenNameChange> name_changes{asyncrt::broadcast_channel<ScreenNameChange>(64)};
  // The relay client's wake signal (one stored permit).
  const std::shared_ptr<asyncrt::Notify> wake = std::make_shared<asyncrt::Notify>();
  std::atomic<std::uint64_t> stream_counter{0};

  std::shared_ptr<Host> shared() { return self_.lock(); }
  std::weak_ptr<Host> weak() const { return self_; }

  // Run `f` on the record under its lock and give back what it returns. `f` must not
  // wait, and may take only the locks that come after this one in the order below.
  template <class F>
  decltype(auto) with_link(F&& f) {
    std::lock_guard lock(link_mutex_);
    return std::forward<F>(f)(link_);
  }
  template <class F>
  decltype(auto) with_state(F&& f) {
    std::lock_guard lock(state_mutex_);
    return std::forward<F>(f)(state_);
  }
  template <class F>
  decltype(auto) with_log(F&& f) {
    std::lock_guard lock(log_mutex_);
    return std::forward<F>(f)(log_);
  }

 private:
  friend std::expected<std::shared_ptr<Host>, StoreError> start_relay_host(HostConfig config,
                                                                           asyncrt::Executor executor);
  friend std::expected<void, StoreError> save_host_state(Host& host);
  friend std::string host_name(Host& host);
  friend bool set_host_name(Host& host, std::string name);

  std::weak_ptr<Host> self_;

  // Lock order, the only orders in which two locks may be held (none across a wait):
  //   link_mutex_, then a ScreenConnection's locks, then log_mutex_;
  //   link_mutex_, then state_mutex_;
  //   state_save_mutex_, then state_mutex_.
  // name_mutex_ is never held with another lock.
  std::mutex link_mutex_;  // guards link_
  RelayLink link_;

  std::mutex state_mutex_;  // guards state_
  HostState state_;
  // Held by save_host_state from the copy to the end of the save, so that saves follow
  // one another in the order of their copies.
  std::mutex state_save_mutex_;

  std::mutex log_mutex_;  // guards log_; held while the log is saved
  std::vector<LogEntry> log_;

  std::mutex name_mutex_;  // guards name_
  std::string name_;
};

// Loads or creates the state and key, closes what the last run left open in the log and
// makes the host. `executor` is the shared runtime's, on which the host runs its tasks.
std::expected<std::shared_ptr<Host>, StoreError> start_relay_host(HostConfig config, asyncrt::Executor executor);

void set_host_enabled(Host& host, bool on);
void stop_host(Host& host);
// Saves a copy of the state; a failed save is dropped.
void persist_host_state(Host& host);
// The same, for the callers that must not go on when the state was not saved.
std::expected<void, StoreError> save_host_state(Host& host);

std::uint64_t append_log_entry(Host& host, std::string kind, std::string screen_id, std::string screen_name,
                               common::json::Value info);
// Sets the outcome unless one is set, and disconnectedAt when asked and missing; saves the log.
void finish_log_entry(Host& host, std::uint64_t id, std::string_view outcome, bool mark_disconnected);
std::vector<LogEntry> recent_log_entries(Host& host, std::size_t limit);

std::vector<ScreenStatus> screen_statuses(Host& host);
common::json::Value screen_statuses_value(const std::vector<ScreenStatus>& statuses, std::string_view asking_screen_id);
std::optional<std::string> registered_host_id(Host& host);
std::string host_name(Host& host);
// Makes `name` the computer's name; true when it changed.
bool set_host_name(Host& host, std::string name);
std::vector<std::shared_ptr<ScreenConnection>> greeted_connections(Host& host);
// The relay connection `cid`, or null when the relay has not announced it or has closed it.
std::shared_ptr<ScreenConnection> find_connection(Host& host, std::uint32_t cid);
std::optional<Screen> find_screen(Host& host, std::string_view screen_id);

void send_host_event(Host& host, HostEvent event);
asyncrt::BroadcastReceiver<HostEvent> subscribe_host_events(Host& host);
asyncrt::BroadcastReceiver<ScreenNameChange> subscribe_name_changes(Host& host);

// What becomes of the frames a connection has queued on the relay link, not sent yet,
// when its channel ends: dropped, as they were sealed for a channel that is gone, or sent
// still, when the host has queued its last words to the screen behind them.
enum class QueuedFrames { Drop, Send };

// Ends the open channel of a connection that stays in the table: its keys are dropped,
// so are its queued frames unless told otherwise, what its frames left in the inbox will
// not be handled, and the message it was putting together; each stream gets a close
// (1001, reason), its channel log entry ends
// with `log_outcome` and ChannelClosed tells the reason. Called inside with_link, on the
// record it gives.
void drop_channel(Host& host, RelayLink& link, ScreenConnection& connection, std::string_view reason,
                  std::string_view log_outcome, QueuedFrames queued = QueuedFrames::Drop);

// Both called inside with_link, on the record it gives.
void close_connection(Host& host, RelayLink& link, std::uint32_t cid, std::string_view reason,
                      QueuedFrames queued = QueuedFrames::Drop);
void close_relay_link(Host& host, RelayLink& link, std::string_view reason);

}  // namespace relaykit
