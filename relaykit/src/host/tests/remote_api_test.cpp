/*
 * Drives route_remote_api directly as the paired screen "tab" and checks the status, the JSON body
 * and the host state left behind. SetUp installs a store that can refuse saves and pairs the
 * screen, so a test starts with one stored screen and a pairing entry in the log. Each request
 * carries the screen's record as it is at that moment, so the next request sees what the last one
 * changed.
 */
#include "host/remote_api.h"

#include "relay_fixture.h"

namespace relaykit {
namespace {

using testing::object;
using testing::ScreenSide;
using testing::Value;

// A file store whose saves can be made to fail.
class SwitchedStore : public Store {
 public:
  explicit SwitchedStore(std::filesystem::path dir) : files(std::move(dir)) {}
  FileStore files;
  // Only state saves obey this; log saves still go through.
  bool fail = false;
  std::expected<std::optional<HostState>, StoreError> load_state() override { return files.load_state(); }
  std::expected<void, StoreError> save_state(const HostState& s) override {
    // Refused before the files are touched, so load_state keeps giving what was last saved.
    if (fail) return std::unexpected(StoreError{StoreError::Kind::Other, "full", {}});
    return files.save_state(s);
  }
  std::expected<std::vector<LogEntry>, StoreError> load_log() override { return files.load_log(); }
  std::expected<void, StoreError> save_log(const std::vector<LogEntry>& e) override { return files.save_log(e); }
};

class RemoteApi : public testing::RelayFixture {
 protected:
  // Shared with the host through config(), so a test can flip `fail` while the host is using the
  // store.
  std::shared_ptr<SwitchedStore> switched = std::make_shared<SwitchedStore>(dir.path() / "remote");
  bool may_remove = false;
  ScreenSide tab{"tab", 7};

  HostConfig config() override {
    auto c = RelayFixture::config();
    c.store = switched;
    c.screens_may_remove = may_remove;
    return c;
  }
  void SetUp() override {
    RelayFixture::SetUp();
    pair(tab);
  }
  // Read afresh at each call, never cached; value() throws when the screen is no longer stored.
  Screen stored() { return find_screen(*host, "tab").value(); }
  // Sends one request as the stored screen. Without a body the route gets no bytes at all, which
  // differs from an empty body. An answer that is not JSON throws at value(). The revoke_self flag
  // is dropped here, so Removals calls the router itself.
  std::pair<int, Value> call(std::string_view method, std::string_view path, std::optional<Value> body = {}) {
    std::optional<Bytes> bytes;
    if (body) {
      auto text = common::json::write(*body);
      bytes = Bytes(text.begin(), text.end());
    }
    auto routed = route_remote_api(*host, stored(), method, path, bytes);
    std::string text(routed.answer.body.begin(), routed.answer.body.end());
    return {routed.answer.status, common::json::read(text).value()};
  }
};

TEST_F(RemoteApi, UnknownRoutesAndTheLogLimit) {
  // Matching is strict: a trailing slash or a lower-case "get" misses, and a known path under the
  // wrong method is a 404 too.
  for (auto [method, path] : {std::pair{"POST", "/_remote/screen"},
                              {"GET", "/_remote/screen"},
                              {"GET", "/_remote"},
                              {"GET", "/_remote/info/"},
                              {"get", "/_remote/info"}}) {
    EXPECT_EQ(call(method, path), std::pair(404, object({{"error", "no_route"}, {"message", "No such route."}})))
        << method << " " << path;
  }
  // The query is cut off before matching, so "?x" still reaches the info route.
  EXPECT_EQ(call("GET", "/_remote/info?x").second["screen"], object({{"id", "tab"},
                                                                     {"name", "Tab"},
                                                                     {"pairedAt", stored().paired_at},
                                                                     {"platform", "ios"},
                                                                     {"push", false},
                                                                     {"signing", false}}));
  EXPECT_EQ(call("GET", "/_remote/screens").first, 403);

  host->with_log([](std::vector<LogEntry>& log) {  // straight into the log: saving each entry would take long
    // More entries than the cap of 1000, so "?limit=5000" shows the cap and not the length of the
    // log.
    for (std::uint64_t i = 0; i < 1100; ++i) log.push_back(LogEntry{100 + i, "channel", "x", "X", 1, 2, "closed", {}});
  });
  // A readable limit is clamped to 1..1000: 0 gives 1, 5000 gives 1000. Text that is no unsigned
  // number, or that overflows, falls back to 100. A leading plus before digits is accepted, and
  // the first of two limits counts.
  const std::pair<const char*, std::size_t> limits[] = {
      {"", 100},
      {"?limit=0", 1},
      {"?limit=5000", 1000},
      {"?limit=abc", 100},
      {"?limit=", 100},
      {"?limit=-3", 100},
      {"?limit=+7", 7},
      {"?x=1&limit=2&limit=9", 2},
      {"?limit=+", 100},
      {"?limit=99999999999999999999", 100},
  };
  for (auto [query, count] : limits) {
    EXPECT_EQ(call("GET", std::string("/_remote/log") + query).second["entries"].size(), count) << query;
  }
}

TEST_F(RemoteApi, AScreenUpdatesItsOwnRecord) {
  auto put = [&](Value body) { return call("PUT", "/_remote/screen", body); };
  EXPECT_EQ(put(object({{"name", std::string(70, 'n')}, {"platform", "android-tv"}})).first, 200);
  EXPECT_EQ(stored().name, std::string(60, 'n'));
  EXPECT_EQ(stored().platform, "android-tv");
  // An empty name and an unaccepted platform are skipped, not refused: the answer is 200 and both
  // fields keep their values.
  EXPECT_EQ(put(object({{"name", ""}, {"platform", "iPad Pro"}})).first, 200);
  EXPECT_EQ(stored().name, std::string(60, 'n'));
  EXPECT_EQ(stored().platform, "android-tv");

  auto key = encode_base64url(KeyPair::generate().public_key());
  // A refused key pins nothing, which is why the next request can still set one. After that the
  // same key may be sent again, but no other.
  EXPECT_EQ(put(object({{"signPub", encode_base64url(Bytes(64, 4))}})).second["error"], "bad_key");
  EXPECT_EQ(put(object({{"signPub", key}})).first, 200);
  EXPECT_EQ(put(object({{"signPub", key}})).first, 200);
  EXPECT_EQ(put(object({{"signPub", encode_base64url(KeyPair::generate().public_key())}})).second["error"],
            "signing_key_pinned");

  EXPECT_EQ(put(object({{"push", object({{"platform", "relay"}, {"token", "t"}})}})).first, 200);
  // The token "t" is not kept for "relay". For "apns" an empty token is refused.
  EXPECT_EQ(stored().push, (PushRegistration{"relay", "", false}));
  EXPECT_EQ(put(object({{"push", object({{"platform", "apns"}, {"token", ""}})}})).second["error"], "bad_push");
  // A push value of the wrong kind is ignored with 200 and leaves the registration in place; an
  // explicit null clears it.
  EXPECT_EQ(put(object({{"push", 3}})).first, 200);
  EXPECT_TRUE(stored().push.has_value());
  EXPECT_EQ(put(object({{"push", nullptr}})).first, 200);
  EXPECT_FALSE(stored().push.has_value());

  switched->fail = true;  // not saved: refused, and the record stays as stored
  EXPECT_EQ(put(object({{"name", "Other"}})).first, 500);
  EXPECT_EQ(stored().name, std::string(60, 'n'));
}

TEST_F(RemoteApi, ARenameRightAfterPairingRenamesItsLogEntries) {
  // Subscribed before the rename, so that the change is already queued when try_recv looks.
  auto names = subscribe_name_changes(*host);
  EXPECT_EQ(call("PUT", "/_remote/screen", object({{"name", "Kitchen"}})).first, 200);
  auto entries = recent_log_entries(*host, 10);
  ASSERT_FALSE(entries.empty());
  // This entry was made before the rename, so finding "Kitchen" in it shows that existing entries
  // are rewritten.
  EXPECT_EQ(entries[0].kind, "pairing");
  EXPECT_EQ(entries[0].screen_name, "Kitchen");
  auto change = names.try_recv();
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(change->previous_name, "Tab");
  EXPECT_TRUE(change->first);
}

TEST_F(RemoteApi, Removals) {
  // The route only raises the flag. The record is still there afterwards, as the next call reads
  // it through stored().
  auto own = route_remote_api(*host, stored(), "DELETE", "/_remote/screens/tab", std::nullopt);
  EXPECT_TRUE(own.revoke_self);
  EXPECT_EQ(std::string(own.answer.body.begin(), own.answer.body.end()), "{\"ok\":true}");
  // "other" was never paired, yet the error is local_only and not no_screen: the setting decides
  // first.
  EXPECT_EQ(call("DELETE", "/_remote/screens/other"),
            std::pair(403, object({{"error", "local_only"}, {"message", "Only on the computer itself."}})));
}

class RemoteApiRemoving : public RemoteApi {
 protected:
  void SetUp() override {
    // Has to come before the base SetUp, because config() copies the value into the host's
    // settings.
    may_remove = true;
    RemoteApi::SetUp();
  }
};

TEST_F(RemoteApiRemoving, OtherScreensNeedASignedDecision) {
  EXPECT_EQ(call("DELETE", "/_remote/screens/").second["error"], "no_screen");
  ScreenSide other{"other", 8};
  pair(other);
  // "tab" never registered a signPub, so there is no key to check the decision with.
  EXPECT_EQ(
      call("DELETE", "/_remote/screens/other", object({{"decision", "qxd1.x.y"}})),
      std::pair(403, object({{"error", "no_signing_key"}, {"message", "The signed decision was not accepted."}})));
}

}  // namespace
}  // namespace relaykit
