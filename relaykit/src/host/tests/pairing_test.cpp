/*
 * Plays the screen's side of a pairing against a running host. A connection opens, "pair" brings
 * back a commitment, "pair-nonce" brings the reveal and creates the code, and then an answer, a
 * timeout or a closed connection ends it. Tests feed in relay messages and compare the messages
 * sent, the events, the log and the stored screens. Sent messages and events are taken out as they
 * are read, so a test has to collect one step's output before it checks the next.
 */
#include <thread>

#include "host/relay_fields.h"
#include "relay_fixture.h"

namespace relaykit {
namespace {

using namespace std::chrono_literals;
using testing::object;
using testing::ScreenSide;
using testing::Value;

class Pairing : public testing::RelayFixture {
 protected:
  // Five minutes, long enough not to expire during the other tests. Like the maximum below, it
  // takes effect at a start, so a test that changes it must call start() afterwards.
  std::chrono::milliseconds ttl = 300'000ms;
  std::uint64_t max_pending = 20;
  HostConfig config() override {
    auto c = RelayFixture::config();
    c.pairing_ttl = ttl;
    c.pending_pairings_max = max_pending;
    return c;
  }
  // The smallest message that starts a pairing. Name and platform are left out, and tests add or
  // spoil fields as they need.
  Value pair_message(const ScreenSide& screen) {
    return object({{"op", "pair"}, {"cid", screen.cid}, {"pk", screen.pk()}, {"device", screen.id}});
  }
  std::vector<LogEntry> log() { return recent_log_entries(*host, 1000); }
  // Copies of the records, each taken under its lock.
  std::vector<PendingPairing> pairings() {
    return host->with_link([](const RelayLink& link) { return link.pairings; });
  }
  std::vector<Screen> stored_screens() {
    return host->with_state([](const HostState& state) { return state.screens; });
  }
  template <class E>
  std::vector<E> events_of() {
    // This empties the whole event queue and drops events of other types. A test that needs two
    // types, or their order, has to use drain_events() itself.
    std::vector<E> out;
    for (auto& event : drain_events()) {
      if (auto* e = std::get_if<E>(&event.value)) out.push_back(*e);
    }
    return out;
  }
};

// The complete message, so comparing with it also rules out extra fields.
Value denied(std::uint32_t cid, std::string_view reason) {
  return object({{"op", "pair-denied"}, {"cid", cid}, {"reason", reason}});
}

TEST_F(Pairing, AllowedPairingStoresTheScreenAndAgreesOnTheCode) {
  ScreenSide screen{"tab-1", 5};
  // The extra object comes back as the info of the log entry checked at the end.
  open(screen, object({{"ip", "10.0.0.9"}}));
  relay(object({{"op", "pair"},
                {"cid", 5},
                {"pk", screen.pk()},
                {"device", "tab-1"},
                {"name", " Kitchen "},
                {"platform", "ios"}}));
  // The host answers with its key and a commitment, not yet with its nonce. Only after the screen
  // has named its own nonce does it reveal that.
  auto commit = only_sent();
  EXPECT_EQ(commit["pk"], encode_base64url(host->key.public_key()));
  EXPECT_EQ(commit["cid"], 5);
  auto host_key = *decode_base64url(commit["pk"].get<std::string>());
  EXPECT_TRUE(drain_events().empty());  // the person sees nothing before the code exists
  host->with_link([](const RelayLink& link) {
    ASSERT_EQ(link.pairings.size(), 1u);
    EXPECT_EQ(to_pairing_request(link.pairings[0]), std::nullopt);
  });

  relay(object({{"op", "pair-nonce"}, {"cid", 5}, {"n", encode_base64url(screen.pair_nonce)}}));
  auto reveal = only_sent();
  ASSERT_EQ(reveal["op"], "pair-reveal");
  auto host_nonce = *decode_base64url(reveal["n"].get<std::string>());
  // Computing the commitment again from the revealed nonce must give the value sent earlier. This
  // shows that the host fixed its nonce before it saw the screen's, so it could not pick one to
  // steer the code.
  EXPECT_EQ(encode_base64url(pairing_commitment(host_key, screen.key.public_key(), host_nonce)), commit["commit"]);

  auto requested = events_of<HostEvent::PairingRequested>();
  ASSERT_EQ(requested.size(), 1u);
  const auto& request = requested[0].request;
  EXPECT_EQ(request.id.size(), 12u);
  EXPECT_EQ(request.screen_id, "tab-1");
  EXPECT_EQ(request.name, "Kitchen");
  // The screen's side can work out the same code from both keys and both nonces, and that is what
  // the person compares.
  EXPECT_EQ(request.code, short_code(screen.key.public_key(), host_key, screen.pair_nonce, host_nonce));
  EXPECT_EQ(request.fingerprint_digits, key_fingerprint(screen.key.public_key()));
  // Field and function names cross here: the field fingerprint holds the result of
  // fingerprint_digits(), and the field fingerprint_digits that of key_fingerprint().
  EXPECT_EQ(request.fingerprint, fingerprint_digits(screen.key.public_key()));
  relay(object({{"op", "pair-nonce"}, {"cid", 5}, {"n", encode_base64url(screen.pair_nonce)}}));
  EXPECT_TRUE(sent().empty());  // a repeated nonce finds no pairing without a code

  EXPECT_TRUE(on_pairing_answer(*host, request.id, PairingAnswer::Allow));
  EXPECT_EQ(only_sent(), object({{"op", "pair-ok"}, {"cid", 5}}));
  auto stored = store->load_state();
  ASSERT_TRUE(stored && *stored);
  ASSERT_EQ((*stored)->screens.size(), 1u);
  const auto& saved = (*stored)->screens[0];
  EXPECT_EQ(saved.id, "tab-1");
  EXPECT_EQ(saved.name, "Kitchen");
  EXPECT_EQ(saved.platform, "ios");
  EXPECT_EQ(saved.pub, screen.pk());

  // Taken as one list because the order counts: the pairing ends first, then the screen is
  // reported as paired.
  auto events = drain_events();
  ASSERT_EQ(events.size(), 2u);
  auto* ended = std::get_if<HostEvent::PairingEnded>(&events[0].value);
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(ended->outcome, "allowed");
  ASSERT_NE(std::get_if<HostEvent::Paired>(&events[1].value), nullptr);

  auto entries = log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, "pairing");
  EXPECT_EQ(entries[0].outcome, "allowed");
  // The outcome is final, but the entry stays open as long as the connection does.
  EXPECT_EQ(entries[0].disconnected_at, std::nullopt);
  EXPECT_EQ(entries[0].info, object({{"ip", "10.0.0.9"}}));
  // An answered pairing is gone, so a second answer of either kind finds nothing and cannot change
  // the result.
  EXPECT_FALSE(on_pairing_answer(*host, request.id, PairingAnswer::Allow));
  EXPECT_FALSE(on_pairing_answer(*host, request.id, PairingAnswer::Deny));
}

TEST_F(Pairing, DenyEndsAPairingWithOrWithoutItsCode) {
  // The first goes as far as a shown code, the second stops after the commitment.
  ScreenSide shown{"a", 1}, committed{"b", 2};
  open(shown);
  open(committed);
  auto request = request_pairing(shown);
  relay(pair_message(committed));
  // Takes out the commitment so that only_sent() below sees just the denial.
  sent();
  auto committed_id = host->with_link([](const RelayLink& link) { return link.pairings.back().id; });
  // Nobody could have compared a code yet. The refused answer also leaves the pairing in place,
  // since denying it below still works.
  EXPECT_FALSE(on_pairing_answer(*host, committed_id, PairingAnswer::Allow));  // allow needs the code
  for (auto [id, cid] : {std::pair{request.id, 1u}, std::pair{committed_id, 2u}}) {
    EXPECT_TRUE(on_pairing_answer(*host, id, PairingAnswer::Deny));
    EXPECT_EQ(only_sent(), denied(cid, "Not allowed on the computer."));
  }
  auto ended = events_of<HostEvent::PairingEnded>();
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0].outcome, "denied");
  for (const auto& entry : log()) {
    EXPECT_EQ(entry.outcome, "denied");
    EXPECT_EQ(entry.disconnected_at, std::nullopt);
  }
  EXPECT_TRUE(stored_screens().empty());
}

TEST_F(Pairing, RefusalsBeforeAPairingStarts) {
  ScreenSide screen{"tab", 3};
  // The first 33 of 65 bytes with 0x02 in front look like the compressed form of a curve point.
  // The host takes just the uncompressed form.
  auto compressed = Bytes(screen.key.public_key().begin(), screen.key.public_key().begin() + 33);
  compressed[0] = 0x02;
  auto off_curve = Bytes(screen.key.public_key().begin(), screen.key.public_key().end());
  // Flipping one bit in the last byte changes the y coordinate. Length and prefix stay right, so
  // it takes a check of the curve equation to notice.
  off_curve[64] ^= 1;
  struct Case {
    const char* name;
    Value pk;
  };
  const Case bad_keys[] = {{"missing", Value()},
                           {"padded", screen.pk() + "="},
                           {"compressed", encode_base64url(compressed)},
                           {"off the curve", encode_base64url(off_curve)},
                           {"a number", 42}};
  // The bad keys are refused with and without an open connection. A good key without a connection
  // gets no answer at all, as shown below, so the key is checked first.
  for (bool opened : {false, true}) {
    if (opened) open(screen);
    for (const auto& c : bad_keys) {
      auto message = pair_message(screen);
      if (c.pk.is_null()) {
        // A missing field, not a field set to null.
        message.erase("pk");
      } else {
        message["pk"] = c.pk;
      }
      relay(message);
      EXPECT_EQ(only_sent(), denied(3, "Bad device key.")) << c.name;
    }
  }
  close(screen);
  relay(pair_message(screen));  // no connection: no answer
  EXPECT_TRUE(sent().empty());

  open(screen);
  auto other = pair_message(screen);
  // The id has to be the one announced when the connection opened, or a screen could pair under
  // another's name.
  other["device"] = "someone-else";
  relay(other);
  EXPECT_EQ(only_sent(), denied(3, "Bad pairing message."));
  // None of these refusals leaves a trace in the log or reaches the person.
  EXPECT_TRUE(log().empty());
  EXPECT_TRUE(drain_events().empty());
}

TEST_F(Pairing, ABadScreenNonceEndsThePairingUnseen) {
  ScreenSide screen{"tab", 4};
  open(screen);
  // One byte too short, one too long, not decodable, and missing: the nonce must be exactly 32
  // bytes.
  for (Value n : {Value(encode_base64url(secure_random_bytes(31))), Value(encode_base64url(secure_random_bytes(33))),
                  Value("not base64!"), Value()}) {
    // A new pairing in each round on the same connection works because the bad nonce ended the one
    // before.
    relay(pair_message(screen));
    sent();
    auto message = object({{"op", "pair-nonce"}, {"cid", 4}});
    if (!n.is_null()) message["n"] = n;
    relay(message);
    EXPECT_EQ(only_sent(), denied(4, "Bad pairing message."));
  }
  // None of them got a code, so the person was not asked.
  EXPECT_TRUE(events_of<HostEvent::PairingRequested>().empty());
  EXPECT_TRUE(pairings().empty());
  for (const auto& entry : log()) {
    EXPECT_EQ(entry.outcome, "cancelled");
    EXPECT_EQ(entry.disconnected_at, std::nullopt);
  }
  close(screen);  // closing the connection ends the entries
  for (const auto& entry : log()) EXPECT_NE(entry.disconnected_at, std::nullopt);
}

TEST_F(Pairing, AtMostTwentyPendingPairingsOverAllScreens) {
  std::vector<ScreenSide> screens;
  // Connection ids run from 100 to 120, so the last screen, the one too many, has 120.
  for (std::uint32_t i = 0; i < 21; ++i) screens.push_back(ScreenSide{"s" + std::to_string(i), 100 + i});
  // Open connections do not count towards the limit. Pairings do, even those without a code.
  for (auto& screen : screens) open(screen);
  for (std::size_t i = 0; i < 20; ++i) {
    relay(pair_message(screens[i]));
    EXPECT_EQ(only_sent()["op"], "pair-commit");
  }
  relay(pair_message(screens[20]));
  EXPECT_EQ(only_sent(), denied(120, "Too many pairing requests. Try again later."));
  // The front is the oldest pairing. Denying it frees one place, and the screen refused before
  // gets in.
  auto first = host->with_link([](const RelayLink& link) { return link.pairings.front().id; });
  EXPECT_TRUE(on_pairing_answer(*host, first, PairingAnswer::Deny));
  sent();
  relay(pair_message(screens[20]));
  EXPECT_EQ(only_sent()["op"], "pair-commit");
}

TEST_F(Pairing, NamesAndPlatformsFollowTheTextRules) {
  struct Case {
    const char* label;
    Value name;  // null: left out
    // What the person sees and what is stored can differ: a name of spaces alone is shown as empty
    // but stored as "A screen".
    std::string requested;
    std::string stored;
  };
  const std::string sixty_one(61, 'x');
  // 30 + 31 = 61 characters, but 30 + 62 = 92 bytes. Counting bytes would cut in the wrong place,
  // perhaps in the middle of a character.
  const std::string umlauts = std::string(30, 'a') + [] {
    std::string s;
    for (int i = 0; i < 31; ++i) s += "\xC3\xBC";  // 31 × "ü": two bytes each
    return s;
  }();
  // Sixty characters: 30 of one byte and 30 of two, which makes 90 bytes.
  const std::string umlauts_cut = umlauts.substr(0, 30 + 2 * 30);
  // In the last case tab, bell, escape and the two-byte control character U+0085 vanish, while the
  // printable "[31m" after the escape stays. The literal is split because "\x07b" would be read as
  // one longer hex escape.
  const Case cases[] = {
      {"missing", Value(), "A screen", "A screen"},
      {"only spaces", "   ", "", "A screen"},
      {"61 characters", sixty_one, sixty_one.substr(0, 60), sixty_one.substr(0, 60)},
      {"cut by characters", umlauts, umlauts_cut, umlauts_cut},
      {"a number", 42, "42", "42"},
      {"control characters",
       "\tTa\x07"
       "b\xC2\x85\x1B[31m ",
       "Tab[31m", "Tab[31m"},
  };
  std::uint32_t cid = 10;
  for (const auto& c : cases) {
    ScreenSide screen{std::string("s-") + c.label, cid++};
    open(screen);
    auto message = pair_message(screen);
    if (!c.name.is_null()) message["name"] = c.name;
    // Trimmed first, then cut to 20 characters: "android-tablet-with-" has exactly 20. Cutting
    // first would lose two more to the leading spaces.
    message["platform"] = "  android-tablet-with-a-long-name ";
    relay(message);
    sent();
    relay(object({{"op", "pair-nonce"}, {"cid", screen.cid}, {"n", encode_base64url(screen.pair_nonce)}}));
    sent();
    auto requested = events_of<HostEvent::PairingRequested>();
    ASSERT_EQ(requested.size(), 1u) << c.label;
    EXPECT_EQ(requested[0].request.name, c.requested) << c.label;
    EXPECT_EQ(requested[0].request.platform, "android-tablet-with-");
    // Allowing is needed to see the stored name, which is settled separately from the shown one.
    ASSERT_TRUE(on_pairing_answer(*host, requested[0].request.id, PairingAnswer::Allow));
    EXPECT_EQ(find_screen(*host, screen.id)->name, c.stored) << c.label;
  }
  ScreenSide null_name{"null-name", 99};
  open(null_name);
  auto message = pair_message(null_name);
  message["name"] = nullptr;
  message["device"] = nullptr;  // also the id the relay announced: "null"
  // Opens 99 again with a null id, which becomes the text "null". The pairing message is read the
  // same way, so the two ids match.
  relay(object({{"op", "open"}, {"cid", 99}, {"device", nullptr}}));
  relay(message);
  host->with_link([](const RelayLink& link) {
    ASSERT_FALSE(link.pairings.empty());
    EXPECT_EQ(link.pairings.back().name, "A screen");
    EXPECT_EQ(link.pairings.back().screen_id, "null");
  });
}

TEST_F(Pairing, ConnectionIdsAreClampedToThirtyTwoBits) {
  struct Case {
    const char* text;
    std::uint32_t cid;
  };
  // Fractions are cut off, so 3.7 gives 3. Negative numbers give 0, numbers above the range give
  // 4294967295, and a missing or non-numeric id gives 0.
  const Case cases[] = {{R"({"op":"open","cid":3.7})", 3},
                        {R"({"op":"open","cid":-4})", 0},
                        {R"({"op":"open"})", 0},
                        {R"({"op":"open","cid":"9"})", 0},
                        {R"({"op":"open","cid":1e20})", 4294967295u},
                        {R"({"op":"open","cid":4294967296})", 4294967295u},
                        {R"({"op":"open","cid":-1.5e30})", 0}};
  for (const auto& c : cases) {
    handle_relay_message(*host, c.text);
    host->with_link([&](RelayLink& link) {
      EXPECT_EQ(link.connections.size(), 1u) << c.text;
      EXPECT_TRUE(link.connections.contains(c.cid)) << c.text;
      // Cleared so that the size check in the next round sees one connection again.
      link.connections.clear();
    });
  }
  // No JSON, no object, an operation that is not text, one in the wrong case, and text after the
  // object. They are ignored without an answer.
  for (auto text : {"not json", "[1]", R"({"op":5,"cid":1})", R"({"op":"OPEN","cid":1})", R"({"op":"open"} x)"}) {
    handle_relay_message(*host, text);
  }
  EXPECT_TRUE(host->with_link([](const RelayLink& link) { return link.connections.empty(); }));
  EXPECT_TRUE(sent().empty());
}

TEST_F(Pairing, ReadyMarksTheLinkConnected) {
  // An error left from an earlier connection, which "ready" has to clear.
  host->with_link([](RelayLink& link) { link.error = "disconnected (1006)"; });
  handle_relay_message(*host, R"({"op":"ready"})");
  host->with_link([](const RelayLink& link) {
    EXPECT_TRUE(link.connected);
    EXPECT_EQ(link.error, std::nullopt);
  });
  auto connected = events_of<HostEvent::Connected>();
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].host_id, "");
}

TEST_F(Pairing, ClosingAConnectionCancelsItsPairings) {
  ScreenSide screen{"tab", 6}, other{"other", 7};
  open(screen);
  open(other);
  // One pairing with a code and then, on the same connection, one without. The close must end
  // both, so the search may not stop at the first.
  request_pairing(screen);
  relay(pair_message(screen));
  relay(pair_message(other));
  sent();
  drain_events();
  close(screen);
  auto ended = events_of<HostEvent::PairingEnded>();
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0].outcome, "cancelled");
  EXPECT_EQ(ended[1].outcome, "cancelled");
  auto left = pairings();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].cid, 7u);
  auto entries = log();
  ASSERT_EQ(entries.size(), 3u);
  for (const auto& entry : entries) {
    bool on_closed = entry.screen == "tab";
    // Entries of the closed connection have both an outcome and an end, the bystander's has
    // neither.
    EXPECT_EQ(entry.outcome.has_value(), on_closed);
    EXPECT_EQ(entry.disconnected_at.has_value(), on_closed);
  }
}

TEST_F(Pairing, AnOpenUnderATakenCidKeepsThePairingsOfTheOldConnection) {
  ScreenSide screen{"tab", 8};
  open(screen);
  auto request = request_pairing(screen);
  // The second open takes over connection id 8. If it were handled like a close, the pairing would
  // be cancelled and the answer below would find nothing.
  open(ScreenSide{"tab", 8});
  EXPECT_TRUE(on_pairing_answer(*host, request.id, PairingAnswer::Allow));
  EXPECT_EQ(only_sent()["op"], "pair-ok");
  EXPECT_EQ(log()[0].outcome, "allowed");
}

TEST_F(Pairing, TheTimeOutEndsAPairingAndLaterAnswersFindNothing) {
  ttl = 1500ms;  // long enough for the exchange before it on a loaded machine
  start();
  ScreenSide screen{"tab", 9};
  open(screen);
  auto request = request_pairing(screen);
  std::vector<HostEvent::PairingEnded> ended;
  // Events are gathered over the tries, because each look empties the queue.
  ASSERT_TRUE(testing::eventually([&] {  // the event is the expiry's last step
    for (auto& e : events_of<HostEvent::PairingEnded>()) ended.push_back(e);
    return !ended.empty();
  }));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].outcome, "expired");
  EXPECT_EQ(only_sent(), denied(9, "The pairing request timed out."));
  EXPECT_EQ(log()[0].outcome, "expired");
  // Unlike a denied pairing, an expired one closes its log entry although the connection is still
  // open.
  EXPECT_NE(log()[0].disconnected_at, std::nullopt);
  EXPECT_TRUE(pairings().empty());
  EXPECT_FALSE(on_pairing_answer(*host, request.id, PairingAnswer::Allow));
  EXPECT_FALSE(on_pairing_answer(*host, request.id, PairingAnswer::Deny));
}

// A store whose state saves can be made to fail.
class FlakyStore : public FileStore {
 public:
  using FileStore::FileStore;
  // Starts off, so that the host can start and pair once. Atomic because the test sets it while
  // host threads may read it. Log saves are not affected.
  std::atomic<bool> fail_saves{false};
  std::expected<void, StoreError> save_state(const HostState& state) override {
    if (fail_saves) return std::unexpected(StoreError{StoreError::Kind::Io, "disk full", {}});
    return FileStore::save_state(state);
  }
};

TEST_F(Pairing, AFailedSaveIsNeverReportedAsAPairing) {
  auto flaky = std::make_shared<FlakyStore>(dir.path() / "flaky");
  // Must be replaced before start(), which builds the host from the current store.
  store = flaky;
  start();
  ScreenSide old_key{"tab", 11};
  pair(old_key);
  auto stored_before = stored_screens();

  flaky->fail_saves = true;
  // The same screen id with a new key, so allowing it would replace a stored screen and not add
  // one.
  ScreenSide new_key{"tab", 12};
  open(new_key);
  auto request = request_pairing(new_key);
  ::testing::internal::CaptureStderr();
  // True means that the pairing was found and answered, not that it was saved. The screen learns
  // the failure from the denial below.
  EXPECT_TRUE(on_pairing_answer(*host, request.id, PairingAnswer::Allow));
  auto diagnostics = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(diagnostics, "paired screens: the pairing could not be saved (disk full)\n");
  EXPECT_EQ(only_sent(), denied(12, "The computer could not save the pairing."));
  auto ended = events_of<HostEvent::PairingEnded>();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].outcome, "failed");
  EXPECT_EQ(log().front().outcome, "failed");
  // The change in memory is taken back when the save fails. Otherwise the new key would work until
  // the next start and then be gone.
  EXPECT_EQ(stored_screens(), stored_before);  // the old key stays: the new one opens nothing
  EXPECT_EQ(find_screen(*host, "tab")->pub, old_key.pk());
}

TEST_F(Pairing, ANewKeyForAStoredScreenEndsItsOldChannels) {
  // Two connections of one screen, both with channel keys, and a screen that must not be touched.
  ScreenSide first{"tab", 20}, second_connection{"tab", 21}, bystander{"other", 22};
  pair(first);
  handshake(first);
  open(second_connection);
  handshake(second_connection);
  pair(bystander);
  handshake(bystander);
  drain_events();

  // Has the connection id of the first, so the new pairing runs over the connection that is
  // already open.
  ScreenSide renewed{"tab", 20};
  auto request = request_pairing(renewed);
  ASSERT_TRUE(on_pairing_answer(*host, request.id, PairingAnswer::Allow));
  EXPECT_EQ(find_connection(*host, 21), nullptr);  // closed: "replaced"
  auto kept = find_connection(*host, 20);          // the pairing's own stays, without keys
  ASSERT_NE(kept, nullptr);
  // Its channel was set up under the old key and must end, but the connection itself is still
  // needed to deliver the answer.
  EXPECT_FALSE(kept->has_keys());
  EXPECT_TRUE(find_connection(*host, 22)->has_keys());
  for (const auto& entry : recent_log_entries(*host, 100)) {
    if (entry.kind == "channel" && entry.screen == "tab") {
      EXPECT_NE(entry.disconnected_at, std::nullopt);
    }
  }
}

TEST_F(Pairing, AnswersFromAnotherThreadWhileTheRelayTalks) {
  // Default-constructed first and given an id and a connection id below.
  ScreenSide screens[8];
  for (std::uint32_t i = 0; i < 8; ++i) {
    screens[i] = ScreenSide("s" + std::to_string(i), 200 + i);
    open(screens[i]);
  }
  std::vector<std::string> ids;
  for (auto& screen : screens) ids.push_back(request_pairing(screen).id);
  // The ids were collected beforehand and are only read here, so the two threads share nothing but
  // the host.
  std::thread dialog([&] {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_TRUE(on_pairing_answer(*host, ids[i], i % 2 ? PairingAnswer::Deny : PairingAnswer::Allow));
    }
  });
  for (int round = 0; round < 40; ++round) {
    // Ids from 1000 to 1039 stay clear of 200 to 207. With one extra pairing at a time at most
    // nine are pending, so the limit of 20 is not reached.
    ScreenSide extra{"x" + std::to_string(round), 1000u + round};
    open(extra);
    relay(pair_message(extra));
    // Cancels the extra pairing, so that none is left to count at the end.
    close(extra);
  }
  dialog.join();
  // Even positions were allowed and odd ones denied, so four of the eight screens are stored. A
  // lost update between the threads would give fewer.
  EXPECT_EQ(stored_screens().size(), 4u);
  EXPECT_TRUE(pairings().empty());
}

}  // namespace
}  // namespace relaykit
