/*
 * Runs a host on a file store in a temporary folder and checks how it starts, logs, sends events,
 * switches on and off and stops. Stored files have to be prepared before the start, because that
 * is when the host reads them. No relay is needed: tests put connections, pairings and a writer
 * into the link record under its lock, then call the host's functions and compare memory, disk and
 * queues.
 */
#include "host/host.h"

#include <gtest/gtest.h>

#include "asyncrt/timer.h"
#include "crypto/fingerprint.h"
#include "crypto/host_key.h"
#include "host/file_store.h"
#include "test_support/temp_folder.h"
#include "test_support/wait_until.h"

namespace relaykit {
namespace {

using namespace std::chrono_literals;
using common::json::Value;
using test_support::read_text;
using test_support::TempFolder;
using test_support::write_text;

// A store whose saves fail, over an in-memory state.
class FailingSaves : public Store {
 public:
  // Empty means a first start, which has to save a new state. A test that wants the start to
  // succeed fills it.
  std::optional<HostState> stored;
  // An empty value still converts to a successful result, so it reads as "nothing stored" and not
  // as a failure.
  std::expected<std::optional<HostState>, StoreError> load_state() override { return stored; }
  std::expected<void, StoreError> save_state(const HostState&) override { return fail(); }
  std::expected<std::vector<LogEntry>, StoreError> load_log() override { return std::vector<LogEntry>{}; }
  std::expected<void, StoreError> save_log(const std::vector<LogEntry>&) override { return fail(); }

 private:
  static std::unexpected<StoreError> fail() { return std::unexpected(StoreError{StoreError::Kind::Other, "full", {}}); }
};

class HostTest : public ::testing::Test {
 protected:
  TempFolder dir;
  // The "remote" folder does not exist until something is saved or a test creates it.
  std::shared_ptr<FileStore> store = std::make_shared<FileStore>(dir.path() / "remote");
  // Declared last and so destroyed first: the runtime's threads end while the store and the folder
  // still exist.
  asyncrt::Runtime rt{2};

  HostConfig config(std::uint64_t log_limit = 1000) {
    HostConfig c;
    c.name = "desk";
    c.platform = "linux";
    c.log_limit = log_limit;
    c.store = store;
    return c;
  }
  std::shared_ptr<Host> start(HostConfig c) {
    auto host = start_relay_host(std::move(c), rt.executor());
    // EXPECT, because ASSERT cannot be used in a function that returns a value. After a failure
    // the caller gets null.
    EXPECT_TRUE(host.has_value()) << (host ? "" : host.error().message);
    return host ? *host : nullptr;
  }
  // Writes the file directly instead of through the store and returns its exact text, so a test
  // can tell later whether the host rewrote it. The change runs after the key is set and can
  // therefore damage the key.
  std::string stored_state_with(auto change) {
    HostState state;
    state.key = host_key_value(KeyPair::generate());
    change(state);
    auto text = host_state_text(state);
    std::filesystem::create_directories(store->state_path().parent_path());
    write_text(store->state_path(), text);
    return text;
  }
};

TEST_F(HostTest, AFirstStartSavesANewStateBeforeReturning) {
  auto c = config();
  c.start_disabled = true;
  auto host = start(c);
  // Read from disk straight after the start returned, so a save that was merely scheduled could be
  // missed.
  auto saved = store->load_state();
  ASSERT_TRUE(saved.has_value() && saved->has_value());
  EXPECT_EQ((*saved)->version, 1u);
  EXPECT_TRUE((*saved)->disabled);
  auto key = load_host_key((*saved)->key);
  ASSERT_TRUE(key.has_value());
  // The key on disk and the one in memory must be the same pair. A different one would give the
  // host another identity after a restart.
  EXPECT_EQ(key->public_key(), host->key.public_key());
  EXPECT_EQ(host_name(*host), "desk");
  EXPECT_EQ(registered_host_id(*host), std::nullopt);
}

TEST_F(HostTest, AStoredStateIsUsedAsReadAndNotRewritten) {
  auto text = stored_state_with([](HostState& s) {
    // Not the version of a new state, so a start that normalised it would be noticed.
    s.version = 7;
    s.registration = Registration{"https://relay", "h1", "secret", "me"};
  });
  auto host = start(config());
  EXPECT_EQ(host->with_state([](const HostState& state) { return state.version; }), 7u);
  EXPECT_EQ(registered_host_id(*host), "h1");
  // Byte for byte: a start that has nothing to change must not write.
  EXPECT_EQ(read_text(store->state_path()), text);
}

TEST_F(HostTest, AStoredKeyThatDoesNotLoadStopsTheStart) {
  struct Case {
    const char* name;
    std::function<void(Value&)> change;
    const char* message;
  };
  // The first case is an encoding error, since padding is not accepted. In the second the public
  // key is well formed but belongs to another pair, which shows only when it is compared with the
  // JWK.
  const Case cases[] = {
      {"padded pub", [](Value& k) { k["pub"] = k["pub"].get<std::string>() + "="; },
       "the stored host key does not load: bad base64url"},
      {"another key's pub", [](Value& k) { k["pub"] = host_key_value(KeyPair::generate())["pub"]; },
       "the stored host key does not load: the public key is not the JWK's"},
  };
  for (const auto& c : cases) {
    auto text = stored_state_with([&](HostState& s) { c.change(s.key); });
    auto host = start_relay_host(config(), rt.executor());
    ASSERT_FALSE(host.has_value()) << c.name;
    EXPECT_EQ(host.error().kind, StoreError::Kind::InvalidData);
    EXPECT_EQ(host.error().message, c.message);
    // The file must survive the failed start. Falling back to a new key would overwrite the stored
    // one.
    EXPECT_EQ(read_text(store->state_path()), text);
  }
}

TEST_F(HostTest, StoreFailuresAtStart) {
  auto failing = std::make_shared<FailingSaves>();
  // Nothing is stored in this one, so the start takes the path of a new state and needs a save.
  auto c = config();
  c.store = failing;
  EXPECT_FALSE(start_relay_host(c, rt.executor()).has_value());  // a new state cannot be saved

  std::filesystem::create_directories(store->state_path());  // a folder in place of remote.json
  auto unreadable = start_relay_host(config(), rt.executor());
  ASSERT_FALSE(unreadable.has_value());
  // A state that cannot be read must not pass for a first start.
  EXPECT_EQ(unreadable.error().kind, StoreError::Kind::Io);
}

TEST_F(HostTest, TheReplayListIsTrimmedToItsCapOnLoad) {
  stored_state_with([](HostState& s) {
    // Five more than fit, named from "k0" on in order of age.
    for (std::size_t i = 0; i < kReplayListCap + 5; ++i) s.seen.push_back(Seen{"k" + std::to_string(i), 1});
  });
  auto host = start(config());
  auto seen = host->with_state([](const HostState& state) { return state.seen; });
  ASSERT_EQ(seen.size(), kReplayListCap);
  // "k0" to "k4" were dropped from the front, so the newest entries are the ones that stay.
  EXPECT_EQ(seen.front().key, "k5");
}

TEST_F(HostTest, EntriesLeftOpenByTheLastRunAreClosedAtStart) {
  // Three cases: already closed, open without an outcome, and open with one. The start must leave
  // the first alone, give the second both a time and an outcome, and give the third just the time.
  std::vector<LogEntry> log = {
      {1, "pairing", "a", "A", 1, 2, "denied", {}},
      {2, "channel", "a", "A", 3, std::nullopt, std::nullopt, {}},
      {3, "pairing", "b", "B", 4, std::nullopt, "allowed", {}},
  };
  ASSERT_TRUE(store->save_log(log).has_value());
  auto host = start(config());
  auto stored = store->load_log().value();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0], log[0]);
  EXPECT_EQ(stored[1].outcome, "host stopped");
  EXPECT_EQ(stored[2].outcome, "allowed");
  EXPECT_TRUE(stored[1].disconnected_at && stored[2].disconnected_at);
  // Both get one and the same time, that of the clean-up.
  EXPECT_EQ(stored[1].disconnected_at, stored[2].disconnected_at);
  // The repaired log is in memory as well as on disk. If they differed, the next save would undo
  // one of them.
  EXPECT_EQ(host->with_log([](const std::vector<LogEntry>& kept) { return kept; }), stored);
}

TEST_F(HostTest, AnUnreadableLogStartsEmptyAndIsReplacedByTheNextEntry) {
  std::filesystem::create_directories(store->log_path().parent_path());
  write_text(store->log_path(), "not json");
  auto host = start(config());
  // Ids start at 1 because the unreadable text counts as an empty log. Unlike a bad state, it does
  // not stop the start.
  EXPECT_EQ(append_log_entry(*host, "pairing", "s", "S", Value::object()), 1u);
  auto stored = store->load_log();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size(), 1u);
}

TEST_F(HostTest, TheLogKeepsItsLimitOfNewestEntries) {
  // Limit 3 keeps the ids 5, 4 and 3. Limit 0 is treated as 1 and keeps id 5.
  for (std::uint64_t limit : {3u, 0u}) {
    // Removes what the round before stored, so that ids start at 1 again.
    std::filesystem::remove_all(dir.path() / "remote");
    auto host = start(config(limit));
    for (int i = 0; i < 5; ++i) append_log_entry(*host, "channel", "s", "S", Value());
    auto kept = std::max<std::uint64_t>(limit, 1);
    auto entries = recent_log_entries(*host, 100);
    ASSERT_EQ(entries.size(), kept) << limit;
    EXPECT_EQ(entries.front().id, 5u);
    // The oldest kept id: 6 - 3 = 3 for the first limit, 6 - 1 = 5 for the second.
    EXPECT_EQ(entries.back().id, 6 - kept);
    EXPECT_EQ(store->load_log()->size(), kept);
    EXPECT_TRUE(recent_log_entries(*host, 0).empty());
  }
}

TEST_F(HostTest, FinishingAnEntryKeepsAnOutcomeAlreadySet) {
  auto host = start(config());
  auto id = append_log_entry(*host, "pairing", "s", "S", Value());
  finish_log_entry(*host, id, "allowed", false);
  // This later call finds an outcome and must not replace it, yet the entry has to be closed
  // afterwards.
  finish_log_entry(*host, id, "cancelled", true);
  // No entry has this id. The call must pass without adding or changing one.
  finish_log_entry(*host, 99, "gone", true);
  auto entry = recent_log_entries(*host, 1).at(0);
  EXPECT_EQ(entry.outcome, "allowed");
  EXPECT_TRUE(entry.disconnected_at.has_value());
  // Finishing an entry also saves the log, so disk and memory agree.
  EXPECT_EQ(store->load_log()->at(0), entry);
}

TEST_F(HostTest, StopWithoutARelayConnection) {
  auto host = start(config());
  stop_host(*host);
  // With no writer there is nobody to send a close to, but the link must still be marked so that
  // the relay client does not carry on.
  host->with_link([](const RelayLink& link) {
    EXPECT_TRUE(link.stopping);
    EXPECT_EQ(link.generation, 1u);
    EXPECT_FALSE(link.connected);
  });
}

TEST_F(HostTest, StopQueuesACloseAndEndsConnectionsStreamsAndPairings) {
  auto host = start(config());
  // Subscribed before the stop, since earlier events do not reach a later receiver.
  auto events = subscribe_host_events(*host);
  auto [writer, outgoing] = outgoing_queue();
  // The budget is 1 << 20, or 1,048,576 bytes, far more than the one close message that goes
  // through.
  auto [to_app, app_side] =
      asyncrt::counted_channel<StreamMessage>(asyncrt::make_budget(std::size_t{1} << 20), stream_message_bytes);
  auto connection = std::make_shared<ScreenConnection>(4, "s", Value());
  // Filling in keys makes the connection count as one with an open channel, without a handshake.
  connection->keys.emplace(Bytes(64, 1));
  // Ids count from 1: the channel entry is 1 and the pairing entry below is 2.
  connection->channel_log = append_log_entry(*host, "channel", "s", "S", Value());
  connection->pairing_logs.push_back(append_log_entry(*host, "pairing", "s", "S", Value()));
  connection->streams.emplace(9, StreamSlot{1, to_app});
  host->with_link([&](RelayLink& link) {
    link.writer = writer;
    link.connected = true;
    link.connections[4] = connection;
    // One pairing belongs to connection 4. The other names connection 8, which is not in the map,
    // so closing connections does not reach it.
    PendingPairing on_connection, elsewhere;
    on_connection.id = "p1";
    on_connection.screen_id = "s";
    on_connection.cid = 4;
    elsewhere.id = "p2";
    elsewhere.screen_id = "t";
    elsewhere.log_id = 2;
    elsewhere.cid = 8;
    link.pairings.push_back(on_connection);
    link.pairings.push_back(elsewhere);
  });
  // The test gives up its own senders. From here the queue can finish only once the host has
  // dropped its copy.
  writer.reset();
  to_app.reset();
  stop_host(*host);

  // Taken without waiting: the close has to be queued by the time the stop returns.
  auto close = outgoing.try_recv();
  ASSERT_TRUE(close.has_value());
  auto* message = std::get_if<SocketMessage::Close>(&close->value);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->code, 1000);
  EXPECT_EQ(message->reason, "stopping");
  EXPECT_TRUE(outgoing.is_finished());  // the writer was let go

  auto stream_end = app_side.try_recv();
  ASSERT_TRUE(stream_end.has_value());
  auto* stream_close = std::get_if<StreamMessage::Close>(&stream_end->value.value);
  ASSERT_NE(stream_close, nullptr);
  EXPECT_EQ(stream_close->code, 1001);
  EXPECT_EQ(stream_close->reason, "host stopped");

  // The test still holds the connection, so this shows that the keys were wiped and not merely
  // that the map let go of it.
  EXPECT_FALSE(connection->has_keys());
  host->with_link([](const RelayLink& link) {
    EXPECT_TRUE(link.connections.empty());
    EXPECT_TRUE(link.pairings.empty());
  });
  // Newest first: index 0 is the pairing with id 2, index 1 the channel with id 1.
  auto log = recent_log_entries(*host, 10);
  for (const auto& entry : log) EXPECT_TRUE(entry.disconnected_at.has_value());
  EXPECT_EQ(log[0].outcome, "cancelled");     // the pairing on the connection
  EXPECT_EQ(log[1].outcome, "host stopped");  // the channel

  // The order matters here: the channel's end is reported before that of the pairing.
  auto closed = events.try_recv();
  ASSERT_TRUE(closed.has_value());
  auto* channel_closed = std::get_if<HostEvent::ChannelClosed>(&closed->value);
  ASSERT_NE(channel_closed, nullptr);
  EXPECT_EQ(channel_closed->reason, "host stopped");
  auto ended = events.try_recv();
  ASSERT_TRUE(ended.has_value());
  auto* pairing_ended = std::get_if<HostEvent::PairingEnded>(&ended->value);
  ASSERT_NE(pairing_ended, nullptr);
  EXPECT_EQ(pairing_ended->id, "p1");
  EXPECT_EQ(pairing_ended->outcome, "cancelled");
  EXPECT_FALSE(events.try_recv().has_value());  // the pairing left on another connection ends without an event
}

// Counts the relay client's ticket requests; nobody is signed in.
class CountingTicket : public TicketProvider {
 public:
  // Atomic because the client asks on a runtime thread while the test reads the count.
  std::atomic<int> calls{0};
  asyncrt::Task<TicketOutcome> ticket() override {
    ++calls;
    // Ends the attempt before any connection is made, so the test needs no network.
    co_return NoTicket{};
  }
};

TEST_F(HostTest, SwitchingOnStoresTheSwitchAndWakesTheRelayClient) {
  auto ticket = std::make_shared<CountingTicket>();
  auto c = config();
  c.ticket = ticket;
  c.start_disabled = true;
  auto host = start(c);
  // A switch given before the relay client first looked at it is remembered
  // (one stored wake) and would end its first wait between attempts at once:
  // switch only once it waits.
  ASSERT_TRUE(test_support::wait_until([&] { return host->wake->has_waiters(); }, 20s));
  // Already off, but the switch is stored again and must leave the link stopping, without waking
  // the client into an attempt.
  set_host_enabled(*host, false);
  EXPECT_TRUE(store->load_state().value()->disabled);
  EXPECT_TRUE(host->with_link([](const RelayLink& link) { return link.stopping; }));
  EXPECT_EQ(ticket->calls.load(), 0);  // switched off: the relay client waits
  set_host_enabled(*host, true);
  EXPECT_FALSE(store->load_state().value()->disabled);
  EXPECT_FALSE(host->with_link([](const RelayLink& link) { return link.stopping; }));
  // Without the wake the client would go on waiting and the count would stay at 0.
  EXPECT_TRUE(test_support::wait_until([&] { return ticket->calls.load() > 0; }, 20s));
  // The attempt found no ticket; the client waits 30 s before the next one.
  EXPECT_TRUE(test_support::wait_until([&] { return host->wake->has_waiters(); }, 20s));
  // Checked only after the client waits again, so one switch is shown to cause one attempt and not
  // a loop.
  EXPECT_EQ(ticket->calls.load(), 1);
}

TEST_F(HostTest, EventsReachOnlyReceiversSubscribedBeforeThem) {
  auto host = start(config());
  // Nobody listens yet, and the event is not kept for those who come later.
  send_host_event(*host, HostEvent{HostEvent::Connected{"early"}});
  auto events = subscribe_host_events(*host);
  send_host_event(*host, HostEvent{HostEvent::Connected{"late"}});
  auto got = events.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<HostEvent::Connected>(got->value).host_id, "late");
  EXPECT_FALSE(events.try_recv().has_value());
}

TEST_F(HostTest, AScreenIsOnlineOnlyWhileAConnectionHasChannelKeys) {
  stored_state_with([](HostState& s) {
    s.screens.push_back(Screen{"a", "A", "ios", "k", "sig", 1, 5, PushRegistration{"apns", "t", true}});
    s.screens.push_back(Screen{"b", "B", "web", "k", std::nullopt, 2, std::nullopt, std::nullopt});
  });
  auto host = start(config());
  // Both screens get a connection, but just this one gets keys. An open socket alone must not
  // count as online.
  auto with_keys = std::make_shared<ScreenConnection>(1, "a", Value());
  with_keys->keys.emplace(Bytes(64, 2));
  host->with_link([&](RelayLink& link) {
    link.connections[1] = with_keys;
    link.connections[2] = std::make_shared<ScreenConnection>(2, "b", Value());
  });
  auto statuses = screen_statuses(*host);
  ASSERT_EQ(statuses.size(), 2u);
  // The two flags after the time 5 are online and signing. Of the push registration only its kind
  // is passed on, so the token stays out of the status.
  EXPECT_EQ(statuses[0], (ScreenStatus{"a", "A", "ios", 1, 5, true, true, "apns"}));
  EXPECT_EQ(statuses[1], (ScreenStatus{"b", "B", "web", 2, std::nullopt, false, false, std::nullopt}));
  // The second argument names the asking screen, which is why "self" is true here. Absent values
  // are written as null, not left out.
  EXPECT_EQ(
      common::json::write(screen_statuses_value(statuses, "b")[1]),
      R"({"id":"b","lastSeen":null,"name":"B","online":false,"pairedAt":2,"platform":"web","push":null,"self":true,"signing":false})");
  // The lookup goes by id: "A" is the name of the screen whose id is "a".
  EXPECT_EQ(find_screen(*host, "A"), std::nullopt);
  EXPECT_EQ(find_screen(*host, "a")->name, "A");
}

TEST_F(HostTest, AFailedStateSaveIsDroppedAndTheStateStaysChanged) {
  auto failing = std::make_shared<FailingSaves>();
  // With a stored state and key the start has nothing to save, so it succeeds although saving
  // fails. The failures begin with the switch below.
  failing->stored = HostState{};
  failing->stored->key = host_key_value(KeyPair::generate());
  auto c = config();
  c.store = failing;
  auto host = start(c);
  set_host_enabled(*host, false);
  // The change holds in memory for this run even though it never reached the store.
  EXPECT_TRUE(host->with_state([](const HostState& state) { return state.disabled; }));
  EXPECT_EQ(append_log_entry(*host, "pairing", "s", "S", Value()), 1u);
}

TEST(PairingRequest, ShownOnlyOnceItHasACodeWithBothFingerprintForms) {
  auto key = KeyPair::generate();
  PendingPairing pairing;
  pairing.id = "abcdefghijkl";
  pairing.screen_id = "s";
  pairing.name = "Tab";
  pairing.screen_key.assign(key.public_key().begin(), key.public_key().end());
  pairing.at = 42;
  // The pairing has everything but its code, and that alone keeps it from being shown.
  EXPECT_EQ(to_pairing_request(pairing), std::nullopt);
  // The leading zero must survive, so the code is text and not a number.
  pairing.code = "012345";
  auto request = to_pairing_request(pairing);
  ASSERT_TRUE(request.has_value());
  // The short form has 14 characters. The other form, checked below, is the full result of
  // key_fingerprint.
  EXPECT_EQ(request->fingerprint.size(), 14u);
  EXPECT_EQ(request->fingerprint_digits, key_fingerprint(key.public_key()));
  auto json = common::json::write(pairing_request_json(*request));
  // The key is random, so the fingerprint between the two fixed ends is not compared. The fields
  // keep this order and are not sorted by name.
  EXPECT_TRUE(json.starts_with(
      R"({"id":"abcdefghijkl","screenId":"s","name":"Tab","platform":"","code":"012345","fingerprint":")"))
      << json;
  EXPECT_TRUE(json.ends_with(R"(","at":42})")) << json;
}

}  // namespace
}  // namespace relaykit
