/*
 * Brings a host up from its store, keeps its state and event log saved, and takes down channels,
 * connections and the whole relay link. Start-up loads or creates the state and key, closes the
 * old log, then builds the Host and spawns the relay client loop on it. Teardown nests:
 * close_relay_link runs close_connection for each connection, and that runs drop_channel, all
 * under the link lock the caller already holds. The lookups copy what they need out of a lock, so
 * their results are snapshots that may be out of date once returned.
 */
#include "host/host.h"

#include <algorithm>
#include <set>

#include "crypto/host_key.h"
#include "host/clock.h"
#include "host/relay_client.h"

namespace relaykit {

namespace {

StoreError key_error(const std::string& reason) {
  return {StoreError::Kind::InvalidData, "the stored host key does not load: " + reason, {}};
}

// A new state with a new key, saved before the host exists.
std::expected<std::pair<HostState, KeyPair>, StoreError> create_state(const HostConfig& config) {
  auto key = KeyPair::generate();
  HostState state;
  state.version = 1;
  state.key = host_key_value(key);
  state.disabled = config.start_disabled;
  // A failed save fails the start: a host running on an unsaved key would come up with a different
  // one next time.
  if (auto saved = config.store->save_state(state); !saved) return std::unexpected(saved.error());
  return std::pair{std::move(state), std::move(key)};
}

std::expected<std::pair<HostState, KeyPair>, StoreError> load_or_create_state(const HostConfig& config) {
  auto stored = config.store->load_state();
  if (!stored) return std::unexpected(stored.error());
  // An error from the store has already ended the start; an empty optional means nothing is stored
  // yet.
  if (!*stored) return create_state(config);
  auto key = load_host_key((*stored)->key);
  // Falling back to create_state here would save a fresh state over the stored one, and its
  // screens would be lost.
  if (!key) return std::unexpected(key_error(key.error()));
  HostState state = std::move(**stored);
  // Keeps the last kReplayListCap entries: with 10003 stored, the first 3 go. The shorter list
  // reaches the store with the next state save.
  if (state.seen.size() > kReplayListCap) {
    state.seen.erase(state.seen.begin(), state.seen.end() - static_cast<std::ptrdiff_t>(kReplayListCap));
  }
  return std::pair{std::move(state), std::move(*key)};
}

// Entries the last run left open end now, "host stopped" unless they had an outcome.
std::vector<LogEntry> load_closed_log(const HostConfig& config) {
  auto loaded = config.store->load_log();
  // Unlike the state, a log that fails to load does not fail the start; the host goes on with an
  // empty one.
  if (!loaded) return {};
  auto log = std::move(*loaded);
  auto now = now_ms();
  bool changed = false;
  for (auto& entry : log) {
    if (entry.disconnected_at) continue;
    entry.disconnected_at = now;
    if (!entry.outcome) entry.outcome = "host stopped";
    changed = true;
  }
  if (changed) (void)config.store->save_log(log);
  return log;
}

// Searches from the back, so a recent entry is found in few steps. A reverse iterator's base()
// lies one place after its element: for id 6 in 5, 6, 7 it points at 7, and std::prev brings it
// back to 6.
std::vector<LogEntry>::iterator find_entry(std::vector<LogEntry>& log, std::uint64_t id) {
  auto it = std::find_if(log.rbegin(), log.rend(), [id](const LogEntry& e) { return e.id == id; });
  return it == log.rend() ? log.end() : std::prev(it.base());
}

template <class T>
common::json::Value optional_value(const std::optional<T>& v) {
  return v ? common::json::Value(*v) : common::json::Value();
}

}  // namespace

// Members are initialised in the order the class declares them, so config is filled before http
// and name_ read it. config_in has been moved from by then.
Host::Host(HostConfig config_in, KeyPair key_in, asyncrt::Executor executor_in, HostState state_in,
           std::vector<LogEntry> log_in)
    : config(std::move(config_in)),
      key(std::move(key_in)),
      executor(std::move(executor_in)),
      state_(std::move(state_in)),
      log_(std::move(log_in)),
      name_(config.name) {
  // Present from the start, because close_relay_link uses load without a check and may run before
  // the first relay connection.
  link_.load = std::make_shared<LinkLoad>(config.link_limits);
}

Host::~Host() { wake->notify_one(); }

std::expected<std::shared_ptr<Host>, StoreError> start_relay_host(HostConfig config, asyncrt::Executor executor) {
  auto loaded = load_or_create_state(config);
  if (!loaded) return std::unexpected(loaded.error());
  // Both loads read config, so they must come before it is moved into the Host below.
  auto log = load_closed_log(config);
  auto& [state, key] = *loaded;
  auto host =
      std::make_shared<Host>(std::move(config), std::move(key), std::move(executor), std::move(state), std::move(log));
  // Must be set before the spawn: weak() copies self_, and a loop given an empty pointer would
  // find no host.
  host->self_ = host;
  asyncrt::spawn(host->executor, relay_client_loop(host->weak(), host->wake));
  return host;
}

void set_host_enabled(Host& host, bool on) {
  host.with_state([on](HostState& state) { state.disabled = !on; });
  persist_host_state(host);
  if (!on) {
    stop_host(host);
    return;
  }
  // Cleared before the wake, or a loop that woke first could still see the link as stopping.
  host.with_link([](RelayLink& link) { link.stopping = false; });
  host.wake->notify_one();
}

void stop_host(Host& host) {
  host.with_link([&](RelayLink& link) {
    link.stopping = true;
    ++link.generation;
    // Taking the writer out leaves link.writer empty, so a second stop sends no second close and
    // drop_channel below has no queue to drop from.
    if (auto writer = std::exchange(link.writer, std::nullopt)) {
      (void)writer->send(SocketMessage{SocketMessage::Close{"stopping", 1000}});
    }
    link.connected = false;
    close_relay_link(host, link, "host stopped");
  });
}

std::expected<void, StoreError> save_host_state(Host& host) {
  // Without this lock one thread could copy the state, a second copy and save a newer one, and the
  // first then save its older copy over it. The state lock is held just for the copy, so this must
  // not be called inside with_state.
  std::lock_guard save(host.state_save_mutex_);
  auto copy = host.with_state([](const HostState& state) { return state; });
  return host.config.store->save_state(copy);
}

void persist_host_state(Host& host) { (void)save_host_state(host); }

std::uint64_t append_log_entry(Host& host, std::string kind, std::string screen_id, std::string screen_name,
                               common::json::Value info) {
  return host.with_log([&](std::vector<LogEntry>& log) {
    // Ids keep rising because the trim below leaves at least the newest entry: with a limit of 2
    // and ids 4 and 5, the new entry gets 6 and 4 goes. A limit of 0 taken literally would empty
    // the log and start again at 1.
    auto id = log.empty() ? 1 : log.back().id + 1;
    log.push_back(LogEntry{id, std::move(kind), std::move(screen_id), std::move(screen_name), now_ms(), std::nullopt,
                           std::nullopt, std::move(info)});
    auto limit = std::max<std::uint64_t>(host.config.log_limit, 1);
    if (log.size() > limit) log.erase(log.begin(), log.end() - static_cast<std::ptrdiff_t>(limit));
    (void)host.config.store->save_log(log);
    return id;
  });
}

void finish_log_entry(Host& host, std::uint64_t id, std::string_view outcome, bool mark_disconnected) {
  host.with_log([&](std::vector<LogEntry>& log) {
    auto entry = find_entry(log, id);
    // The entry may have been trimmed away since it was appended; then nothing changes and nothing
    // is saved.
    if (entry == log.end()) return;
    if (!entry->outcome) entry->outcome = std::string(outcome);
    if (mark_disconnected && !entry->disconnected_at) entry->disconnected_at = now_ms();
    (void)host.config.store->save_log(log);
  });
}

// Newest first: a limit of 2 on ids 7, 8, 9 gives 9, 8. A limit above the log's size gives the
// whole log.
std::vector<LogEntry> recent_log_entries(Host& host, std::size_t limit) {
  return host.with_log([limit](const std::vector<LogEntry>& log) {
    auto count = std::min(limit, log.size());
    return std::vector<LogEntry>(log.rbegin(), log.rbegin() + static_cast<std::ptrdiff_t>(count));
  });
}

std::vector<ScreenStatus> screen_statuses(Host& host) {
  // Copied and released before the link lock is taken: the lock order allows state after link, not
  // the reverse.
  auto screens = host.with_state([](const HostState& state) { return state.screens; });
  std::set<std::string> online;
  host.with_link([&](const RelayLink& link) {
    for (auto& [cid, connection] : link.connections) {
      // A connection without channel keys does not make its screen online, and several connections
      // of one screen count once.
      if (connection->has_keys()) online.insert(connection->screen_id);
    }
  });
  std::vector<ScreenStatus> statuses;
  for (const auto& s : screens) {
    statuses.push_back(ScreenStatus{s.id, s.name, s.platform, s.paired_at, s.last_seen, online.contains(s.id),
                                    s.signing_key.has_value(),
                                    s.push ? std::optional(s.push->platform) : std::nullopt});
  }
  return statuses;
}

common::json::Value screen_statuses_value(const std::vector<ScreenStatus>& statuses,
                                          std::string_view asking_screen_id) {
  auto out = common::json::Value::array();
  for (const auto& s : statuses) {
    common::json::Value item = common::json::Value::object();
    item["id"] = s.id;
    item["lastSeen"] = optional_value(s.last_seen);
    item["name"] = s.name;
    item["online"] = s.online;
    item["pairedAt"] = s.paired_at;
    item["platform"] = s.platform;
    item["push"] = optional_value(s.push);
    item["self"] = s.id == asking_screen_id;
    item["signing"] = s.signing;
    out.push_back(std::move(item));
  }
  return out;
}

std::optional<std::string> registered_host_id(Host& host) {
  return host.with_state([](const HostState& state) -> std::optional<std::string> {
    const auto& registration = state.registration;
    // A registration with an empty id counts as none.
    if (!registration || registration->host_id.empty()) return std::nullopt;
    return registration->host_id;
  });
}

std::string host_name(Host& host) {
  std::lock_guard lock(host.name_mutex_);
  return host.name_;
}

// Compares and sets under one lock, so of two callers bringing the same new name one gets true.
// config.name keeps the name from the start.
bool set_host_name(Host& host, std::string name) {
  std::lock_guard lock(host.name_mutex_);
  if (host.name_ == name) return false;
  host.name_ = std::move(name);
  return true;
}

// The shared pointer keeps the connection object alive after close_connection has taken it off the
// table, so a caller may hold one whose keys are already gone.
std::shared_ptr<ScreenConnection> find_connection(Host& host, std::uint32_t cid) {
  return host.with_link([cid](const RelayLink& link) -> std::shared_ptr<ScreenConnection> {
    auto found = link.connections.find(cid);
    return found == link.connections.end() ? nullptr : found->second;
  });
}

std::vector<std::shared_ptr<ScreenConnection>> greeted_connections(Host& host) {
  std::vector<std::shared_ptr<ScreenConnection>> out;
  host.with_link([&](const RelayLink& link) {
    for (auto& [cid, connection] : link.connections) {
      if (connection->greeted.load()) out.push_back(connection);
    }
  });
  return out;
}

std::optional<Screen> find_screen(Host& host, std::string_view screen_id) {
  return host.with_state([screen_id](const HostState& state) -> std::optional<Screen> {
    for (const auto& screen : state.screens) {
      if (screen.id == screen_id) return screen;
    }
    return std::nullopt;
  });
}

void send_host_event(Host& host, HostEvent event) { host.events.send(std::move(event)); }

asyncrt::BroadcastReceiver<HostEvent> subscribe_host_events(Host& host) { return host.events.subscribe(); }

asyncrt::BroadcastReceiver<ScreenNameChange> subscribe_name_changes(Host& host) {
  return host.name_changes.subscribe();
}

void drop_channel(Host& host, RelayLink& link, ScreenConnection& connection, std::string_view reason,
                  std::string_view log_outcome, QueuedFrames queued) {
  {
    // Every frame sealed with the keys was queued under this lock.
    std::lock_guard lock(connection.keys_mutex);
    // Keys and queued frames go under the same lock, so no frame sealed with the old keys can be
    // queued after the drop.
    connection.keys.reset();
    ++connection.channel;
    if (queued == QueuedFrames::Drop && link.writer) link.writer->drop(connection.cid);
  }
  {
    // A message half put together ends with its channel, and so does what it holds.
    std::lock_guard lock(connection.pieces_mutex);
    connection.pieces.clear();
  }
  {
    // The connection's locks are taken one after another, not together; the last one is held into
    // finish_log_entry, which the lock order allows.
    std::lock_guard lock(connection.streams_mutex);
    for (auto& [sid, slot] : connection.streams) {
      (void)slot.queue.send(StreamMessage{StreamMessage::Close{1001, std::string(reason)}});
    }
    connection.streams.clear();
  }
  std::lock_guard lock(connection.channel_log_mutex);
  // Taking the id out makes the end happen once: a later call finds none and sends no second
  // ChannelClosed.
  if (auto log_id = std::exchange(connection.channel_log, std::nullopt)) {
    finish_log_entry(host, *log_id, log_outcome, true);
    send_host_event(host, HostEvent{HostEvent::ChannelClosed{connection.screen_id, std::string(reason), *log_id}});
  }
}

void close_connection(Host& host, RelayLink& link, std::uint32_t cid, std::string_view reason, QueuedFrames queued) {
  auto found = link.connections.find(cid);
  if (found == link.connections.end()) return;
  // The local pointer keeps the connection alive for the rest of the function, once the table has
  // let go of it.
  auto connection = std::move(found->second);
  link.connections.erase(found);
  drop_channel(host, link, *connection, reason, reason, queued);
  connection->request_turns->close();
  auto& pairings = link.pairings;
  for (auto it = pairings.begin(); it != pairings.end();) {
    if (it->cid != cid) {
      ++it;
      continue;
    }
    // Sent before the erase, as the event is built from the entry.
    send_host_event(host, HostEvent{HostEvent::PairingEnded{it->id, it->screen_id, "cancelled"}});
    it = pairings.erase(it);
  }
  std::vector<std::uint64_t> pairing_logs;
  {
    std::lock_guard lock(connection->pairing_logs_mutex);
    pairing_logs = std::move(connection->pairing_logs);
    connection->pairing_logs.clear();
  }
  // An entry that already has an outcome keeps it and gets at most its end time.
  for (auto id : pairing_logs) finish_log_entry(host, id, "cancelled", true);
}

// Each turn reads begin() afresh, since close_connection erases the entry it is given.
void close_relay_link(Host& host, RelayLink& link, std::string_view reason) {
  while (!link.connections.empty()) close_connection(host, link, link.connections.begin()->first, reason);
  // close_connection has removed the pairings of the connections it closed, so those left here
  // have a cid that was not in the table.
  for (auto& pairing : std::exchange(link.pairings, {})) finish_log_entry(host, pairing.log_id, "cancelled", true);
  link.pending_requests.clear();
  link.load->close();
}

}  // namespace relaykit
