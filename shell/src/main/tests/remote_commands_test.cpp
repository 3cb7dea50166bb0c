// The remote commands' bodies over a real host kept off the relay, on a store
// in memory that can be told to refuse saves.
#include "main/remote_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "asyncrt/runtime.h"
#include "common/json.h"
#include "host/host.h"
#include "host/remote_status.h"
#include "host/testing/memory_store.h"

namespace {

using namespace std::chrono_literals;

using relaykit::testing::MemoryStore;

class RemoteCommandsTest : public ::testing::Test {
 protected:
  asyncrt::Runtime rt{2};
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  shell::Remote remote = start();

  shell::Remote start() {
    relaykit::HostConfig config;
    config.relay = "http://127.0.0.1:9//";
    config.product = "lumareth";
    config.name = "desk";
    config.platform = "linux";
    config.start_disabled = true;
    config.store = store;
    auto host = relaykit::start_relay_host(std::move(config), rt.executor());
    EXPECT_TRUE(host.has_value());
    return shell::Remote{.ticket = {.account = std::make_shared<shell::SharedAccount>()},
                         .host = *host,
                         .changes = shell::new_change_counter()};
  }
  common::json::Ordered status() {
    auto parsed = common::json::read_ordered(shell::remote_status_json(remote));
    EXPECT_TRUE(parsed.has_value());
    return *parsed;
  }
};

TEST_F(RemoteCommandsTest, StatusHasEveryMemberInOrderWithAbsentValuesAsNull) {
  remote.host->with_state([](relaykit::HostState& state) {
    state.screens.push_back({.id = "s1", .name = "Tab", .platform = "ios", .paired_at = 42});
  });
  auto json = status();
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"relay", "product", "enabled", "connected", "hostId", "error", "fingerprint",
                                      "fingerprintDigits", "hostName", "screens", "pairings", "name", "account"}));
  EXPECT_EQ(json["relay"], "http://127.0.0.1:9");
  EXPECT_EQ(json["enabled"], false);
  EXPECT_TRUE(json["hostId"].is_null());
  EXPECT_TRUE(json["error"].is_null());
  EXPECT_TRUE(std::regex_match(json["fingerprint"].get<std::string>(), std::regex(R"(\d{4} \d{4} \d{4})")));
  std::string grouped = json["fingerprint"];
  std::erase(grouped, ' ');
  EXPECT_EQ(json["fingerprintDigits"], grouped);
  EXPECT_EQ(json["hostName"], "desk");
  EXPECT_EQ(json["name"], "desk");
  EXPECT_EQ(json["account"], "unknown");
  EXPECT_EQ(common::json::write(json["screens"]),
            R"([{"id":"s1","name":"Tab","platform":"ios","pairedAt":42,"lastSeen":null,"online":false,)"
            R"("signing":false,"push":null}])");
}

TEST_F(RemoteCommandsTest, SwitchingAnswersTheStatusAfterTheSwitchAndRefusesAFailedSave) {
  auto on = shell::remote_set_enabled_json(remote, true);
  ASSERT_TRUE(on.has_value());
  EXPECT_EQ((*common::json::read_ordered(*on))["enabled"], true);

  store->fail_saves = true;
  auto off = shell::remote_set_enabled_json(remote, false);
  EXPECT_EQ(off, std::unexpected(std::string(shell::kSettingNotSaved)));
  EXPECT_EQ(status()["enabled"], true);
  EXPECT_FALSE(remote.host->with_link([](const relaykit::RelayLink& link) { return link.stopping; }));

  store->fail_saves = false;
  auto saved_off = shell::remote_set_enabled_json(remote, false);
  ASSERT_TRUE(saved_off.has_value());
  EXPECT_EQ((*common::json::read_ordered(*saved_off))["enabled"], false);
}

TEST_F(RemoteCommandsTest, RevokingAnUnknownScreenAnswersFalse) { EXPECT_FALSE(shell::remote_revoke(remote, "nope")); }

TEST_F(RemoteCommandsTest, LogLimitIsBoundedAndNewestFirst) {
  for (int i = 0; i < 1005; ++i) relaykit::append_log_entry(*remote.host, "channel", "s", "Tab", nullptr);
  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t count;
  };
  for (auto [limit, count] : {Case{std::nullopt, 100}, Case{0, 1}, Case{7, 7}, Case{5000, 1000}}) {
    auto log = common::json::read_ordered(shell::remote_log_json(remote, limit));
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(log->size(), count) << limit.value_or(999999);
    EXPECT_EQ((*log)[0]["id"], 1005);
  }
}

TEST_F(RemoteCommandsTest, EmptyLogIsAnEmptyArray) { EXPECT_EQ(shell::remote_log_json(remote, 3), "[]"); }

class WaitTest : public ::testing::Test {
 protected:
  asyncrt::Runtime rt{2};
  std::shared_ptr<shell::ChangeCounter> changes = shell::new_change_counter();

  std::future<std::uint64_t> wait(std::uint64_t seen, std::chrono::steady_clock::duration limit) {
    auto promise = std::make_shared<std::promise<std::uint64_t>>();
    auto future = promise->get_future();
    rt.spawn([](auto receiver, std::uint64_t seen, auto limit, auto promise) -> asyncrt::Task<void> {
      promise->set_value(co_await shell::wait_for_change(std::move(receiver), seen, limit));
    }(changes->subscribe(), seen, limit, promise));
    return future;
  }
};

TEST_F(WaitTest, AnswersAtOnceWhenTheCounterAlreadyDiffers) {
  shell::raise_changes(*changes);
  shell::raise_changes(*changes);
  EXPECT_EQ(wait(0, 1h).get(), 2u);
}

TEST_F(WaitTest, WakesOnAChange) {
  auto answer = wait(0, 1h);
  EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout);
  shell::raise_changes(*changes);
  EXPECT_EQ(answer.get(), 1u);
}

TEST_F(WaitTest, AnswersTheSameNumberAfterTheDeadline) { EXPECT_EQ(wait(0, 20ms).get(), 0u); }

TEST_F(WaitTest, EndsWhenThePublisherIsGone) {
  auto answer = wait(0, 1h);
  changes.reset();
  EXPECT_EQ(answer.get(), 0u);
}

}  // namespace
