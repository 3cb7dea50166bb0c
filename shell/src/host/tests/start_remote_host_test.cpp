/*
 * Starts the remote host in a temporary folder and checks what a caller gets back: the ticket
 * source, the stored state, the host's settings and its first status. Further tests cover
 * lifetime, where dropping the result must free the host and then the notifier, and a failed
 * start, which must pass on the host's own error and leave nothing running. The ticket URL's
 * construction is tested on its own, without a host.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "host/computer_name.h"
#include "host/file_store.h"
#include "host/remote_host.h"
#include "host/remote_status.h"
#include "test_support/temp_folder.h"
#include "test_support/wait_until.h"

namespace shell {
namespace {

using test_support::TempFolder;
using test_support::wait_until;

TEST(TicketUrl, CutsQueryAndFragmentAndTrailingSlashes) {
  // The cut falls at whichever of "?" and "#" comes first, and slashes are trimmed after it:
  // "/app?x=/#y" loses everything from "?", and "/app/#top" first becomes "/app/" and then "/app".
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:5000", "http://127.0.0.1:5000/_shell/ticket"},
      {"http://127.0.0.1:5000/", "http://127.0.0.1:5000/_shell/ticket"},
      {"http://127.0.0.1:5000///", "http://127.0.0.1:5000/_shell/ticket"},
      {"http://127.0.0.1:5000/?a=1", "http://127.0.0.1:5000/_shell/ticket"},
      {"http://127.0.0.1:5000/app/#top", "http://127.0.0.1:5000/app/_shell/ticket"},
      {"http://127.0.0.1:5000/app#x?y", "http://127.0.0.1:5000/app/_shell/ticket"},
      {"http://127.0.0.1:5000/app?x=/#y", "http://127.0.0.1:5000/app/_shell/ticket"},
      {"not a url", "not a url/_shell/ticket"},  // not rejected here: later tickets fail
  };
  for (const auto& [service_url, ticket_url] : cases) EXPECT_EQ(ticket_url_for(service_url), ticket_url) << service_url;
}

class StartRemoteHostTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the runtime goes before the folder that its tasks
  // may still use.
  TempFolder data;
  asyncrt::Runtime rt{2};
  // A counter for notifier copies: every live copy of the notifier holds one more reference, so
  // use_count tells whether a watcher still has it.
  std::shared_ptr<int> notifier_alive = std::make_shared<int>(0);

  RemoteStart start_record() {
    auto target = make_service_target("http://127.0.0.1:1/", std::string(64, 'b'));
    EXPECT_TRUE(target.has_value());
    // The trailing slashes here and the query and fragment in service_url are deliberate: the
    // first test expects them to be gone from the status and the ticket URL.
    return RemoteStart{.relay = "http://127.0.0.1:9//",
                       .data_dir = data.path().string(),
                       .service_url = "http://127.0.0.1:1/?x#y",
                       .shell_token = std::string(64, 'c'),
                       .target = std::make_shared<const ServiceTarget>(*target),
                       .on_pairing_request = {},
                       .notifier = [alive = notifier_alive](const Notice&) {}};
  }
};

TEST_F(StartRemoteHostTest, AStartedHostIsOffAndReportsItsStatus) {
  auto remote = start_remote_host(start_record(), rt.executor());
  ASSERT_TRUE(remote.has_value()) << remote.error().message;
  Remote& r = **remote;
  EXPECT_EQ(r.ticket.ticket_url, "http://127.0.0.1:1/_shell/ticket");
  EXPECT_EQ(r.ticket.shell_token, std::string(64, 'c'));
  // The state file is already written at the start, although the host is still switched off.
  EXPECT_TRUE(std::filesystem::exists(data / "remote" / "remote.json"));
  const relaykit::HostConfig& config = r.host->config;
  // These limits are part of what start_remote_host promises; a change to its settings has to be
  // made here too.
  EXPECT_EQ(config.pending_pairings_max, 20u);
  EXPECT_EQ(config.pairing_ttl, std::chrono::seconds(300));
  EXPECT_EQ(config.decision_ttl_max_ms, 600'000u);
  EXPECT_TRUE(config.screens_may_list && config.screens_may_remove && config.push_events && config.start_disabled);

  // The account is Unknown below because no ticket request has finished yet.
  RemoteStatus status = build_remote_status(r.ticket.account.get(), *r.host);
  EXPECT_EQ(status.relay, "http://127.0.0.1:9");
  EXPECT_EQ(status.product, "lumareth");
  EXPECT_FALSE(status.enabled);
  EXPECT_FALSE(status.connected);
  EXPECT_EQ(status.host_id, std::nullopt);
  EXPECT_EQ(status.host_name, computer_name());
  EXPECT_EQ(status.fingerprint_digits.size(), 12u);
  EXPECT_EQ(status.account, Account::Unknown);
  EXPECT_TRUE(status.screens.empty() && status.pairings.empty());

  // The event watcher runs and counts what the host sends.
  relaykit::send_host_event(*r.host, relaykit::HostEvent{relaykit::HostEvent::Connected{"h1"}});
  EXPECT_TRUE(wait_until([&] { return r.changes->borrow() == 1; }));
}

TEST_F(StartRemoteHostTest, TheWatchersDoNotKeepTheHostAlive) {
  auto remote = start_remote_host(start_record(), rt.executor());
  ASSERT_TRUE(remote.has_value()) << remote.error().message;
  // A weak pointer watches the host without owning it, so it cannot itself keep the host alive.
  std::weak_ptr<relaykit::Host> host = (*remote)->host;
  // The arrow reaches through the expected, so this resets the pointer inside it and drops the
  // test's hold on the remote.
  remote->reset();
  // Polled rather than checked once, because the watchers let go on the runtime's threads, some
  // time after the reset.
  EXPECT_TRUE(wait_until([&] { return host.expired(); }));
  // The event watcher ends once the host is gone, and lets go of the notifier.
  EXPECT_TRUE(wait_until([&] { return notifier_alive.use_count() == 1; }));
}

TEST_F(StartRemoteHostTest, AFailedStartReturnsTheHostsErrorAndStartsNothing) {
  test_support::write_text(data / "remote" / "remote.json", "{not json");
  relaykit::HostConfig direct;
  direct.store = std::make_shared<relaykit::FileStore>(data / "remote");
  // The same broken file is opened directly through the relay library, and its error becomes the
  // yardstick, so no message text is repeated here.
  auto expected = relaykit::start_relay_host(std::move(direct), rt.executor());
  ASSERT_FALSE(expected.has_value());

  // Kept in a named variable so that its notifier copy outlives the call. Together with the
  // fixture's own pointer that makes the two references counted at the end.
  RemoteStart start = start_record();
  auto remote = start_remote_host(start, rt.executor());
  ASSERT_FALSE(remote.has_value());
  EXPECT_EQ(remote.error().kind, relaykit::StoreError::Kind::InvalidData);
  EXPECT_EQ(remote.error().kind, expected.error().kind);
  EXPECT_EQ(remote.error().message, expected.error().message);
  EXPECT_EQ(remote.error().code, expected.error().code);
  // Only the test's own record still holds the notifier: no watcher took it.
  EXPECT_EQ(notifier_alive.use_count(), 2);
}

}  // namespace
}  // namespace shell
