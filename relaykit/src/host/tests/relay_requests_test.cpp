// Push requests against a relay link whose socket is a queue the test reads, so the test
// plays the relay: it sees each "push" and answers with "push-result".
#include "host/relay_requests.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "host/host.h"
#include "host/testing/memory_store.h"

namespace relaykit {
namespace {

using namespace std::chrono_literals;
using common::json::Value;

using testing::MemoryStore;

// Only the id and the push registration matter to these tests; the other fields are fixed filler.
Screen screen(std::string id, std::optional<PushRegistration> push) {
  Screen s;
  s.id = std::move(id);
  s.name = "Tab";
  s.platform = "ios";
  s.pub = "AAAA";
  s.paired_at = 1;
  s.push = std::move(push);
  return s;
}

// Holds a started host with four stored screens and the receiving end of its relay link. A test
// calls connect(), starts a push, reads the request with next_sent() and answers through
// complete_relay_request(). The push itself runs on another thread, so the test thread stays free
// to act as the relay.
class RelayRequestsTest : public ::testing::Test {
 protected:
  asyncrt::Runtime rt{2};
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<Host> host;
  std::optional<OutgoingReceiver> relay;

  void SetUp() override {
    HostConfig config;
    config.start_disabled = true;  // the relay client stays idle; the test is the relay
    config.store = store;
    // Short, because some cases below let this wait run out in full.
    config.relay_timings.relay_answer_wait = 200ms;
    host = *start_relay_host(config, rt.executor());
    host->with_state([&](HostState& state) {
      // The order matters: tests reach apns-1 as screens[0] and fcm-1 as screens[3]. "bare" has no
      // registration, so it can be chosen but never becomes a target.
      state.screens = {screen("apns-1", PushRegistration{"apns", "tok-a", true}),
                       screen("relay-1", PushRegistration{"relay", "tok-r", false}), screen("bare", std::nullopt),
                       screen("fcm-1", PushRegistration{"fcm", "tok-f", false})};
    });
  }

  // Each call makes a fresh queue, replacing both the link's writer and the receiver the test
  // reads. With ready false the link has a writer but does not count as connected, which is a
  // separate reason for a push to fail.
  void connect(bool ready = true) {
    auto [sender, receiver] = outgoing_queue();
    relay.emplace(std::move(receiver));
    host->with_link([&](RelayLink& link) {
      link.writer = std::move(sender);
      link.connected = ready;
    });
  }

  // The next message the host queued for the relay, as JSON text.
  std::string next_sent() {
    // Blocks until a message arrives, so call it only after a push that is expected to send one.
    auto item = rt.block_on(relay->recv());
    EXPECT_TRUE(item.has_value());
    return item ? std::get<SocketMessage::Text>(item->value).text : "";
  }

  // Copies the chosen screens before the push starts. A later change to the host's state therefore
  // does not reach the push, which is what lets a test register a new token while an old one is in
  // flight.
  std::future<std::optional<std::string>> start_push(PushSelection selection) {
    std::vector<Screen> screens;
    host->with_state([&](const HostState& state) {
      for (const auto& s : state.screens) {
        // The kind is tested first, as std::get would throw for a selection that holds All.
        bool skipped = std::holds_alternative<PushSelection::Except>(selection.value) &&
                       std::ranges::count(std::get<PushSelection::Except>(selection.value).screen_ids, s.id);
        if (!skipped) screens.push_back(s);
      }
    });
    // block_on holds its thread until the push ends, and the push ends only with an answer, a
    // timeout or a closed link, so it needs a thread of its own. Take the result with get(): the
    // future's destructor also waits for the push.
    return std::async(std::launch::async,
                      [this, screens] { return rt.block_on(relay_push_task("remote.paired", "bare", screens, host)); });
  }

  // The id must belong to a stored screen, since the result of the lookup is used unchecked.
  std::optional<PushRegistration> push_of(const std::string& id) { return find_screen(*host, id)->push; }
  std::size_t pending() {
    return host->with_link([](const RelayLink& link) { return link.pending_requests.size(); });
  }
};

TEST_F(RelayRequestsTest, APushNamesEveryChosenScreenWithARegistration) {
  connect();
  // Leaving out "bare" and "relay-1" leaves apns-1 and fcm-1, in stored order. The first request
  // on a link carries ref 1.
  push_to_screens(*host, "remote.paired", "bare", PushSelection{PushSelection::Except{{"bare", "relay-1"}}});
  EXPECT_EQ(next_sent(), R"({"id":"bare","kind":"remote.paired","op":"push","ref":1,"targets":[)"
                         R"({"platform":"apns","sandbox":true,"screen":"apns-1","token":"tok-a"},)"
                         R"({"platform":"fcm","sandbox":false,"screen":"fcm-1","token":"tok-f"}]})");
  push_to_screens(*host, "remote.revoked", "x", PushSelection{PushSelection::All{}});
  auto second = common::json::read(next_sent()).value();
  EXPECT_EQ(second["ref"], 2);
  // All four screens are chosen, but "bare" has no registration, leaving three targets.
  EXPECT_EQ(second["targets"].size(), 3u);
}

TEST_F(RelayRequestsTest, GoneRegistrationsAreRemovedUnlessRelayOrChangedSincePushed) {
  connect();
  auto result = start_push(PushSelection{PushSelection::All{}});
  // Reading the request first makes sure it went out with the old token, tok-f, before the state
  // changes.
  auto sent = common::json::read(next_sent()).value();
  // The screen registered anew meanwhile.
  host->with_state([](HostState& state) { state.screens[3].push->token = "tok-f2"; });
  // The last result names its screen with a number. It must be passed over without spoiling the
  // results before it.
  auto answer = common::json::read(R"({"op":"push-result","ref":1,"results":[
      {"screen":"apns-1","ok":false,"gone":true,"reason":"unregistered"},
      {"screen":"relay-1","ok":false,"gone":true},
      {"screen":"fcm-1","ok":false,"gone":true},
      {"screen":7,"gone":true}]})")
                    .value();
  EXPECT_EQ(sent["ref"], answer["ref"]);
  complete_relay_request(*host, answer);
  // Waiting for the push to end comes before the checks, because the registrations are removed by
  // the push and not by handing over the answer.
  EXPECT_EQ(result.get(), std::nullopt);
  // apns-1 still has the token that was pushed, so it is removed. relay-1 is unchanged too but
  // stays because of its platform, and fcm-1 stays because tok-f2 is not the tok-f that was
  // pushed.
  EXPECT_EQ(push_of("apns-1"), std::nullopt);
  EXPECT_EQ(push_of("relay-1")->token, "tok-r");
  EXPECT_EQ(push_of("fcm-1")->token, "tok-f2");
  std::lock_guard lock(store->mutex);
  EXPECT_EQ(store->state->screens[0].push, std::nullopt);  // saved
}

TEST_F(RelayRequestsTest, FailuresEndThePushWithTheirReason) {
  struct Case {
    const char* name;
    std::function<void()> relay_side;  // after the push went out
    const char* failure;
  };
  // The first answer has both an error and a gone screen: the error wins and the results are not
  // applied. The refs in the third case, the text "1" among them, must not match request 1, which
  // then runs into its timeout.
  const Case cases[] = {
      {"an error answer removes nothing",
       [&] {
         complete_relay_request(*host, common::json::read(R"({"op":"push-result","ref":1,"error":"push service down",
           "results":[{"screen":"apns-1","gone":true}]})")
                                           .value());
       },
       "push service down"},
      {"no answer in time", [] {}, "the relay did not answer"},
      {"refs that are not whole numbers answer nothing",
       [&] {
         for (auto ref : {R"("1")", "-1", "1.5", "null"}) {
           complete_relay_request(*host, common::json::read(std::string(R"({"op":"push-result","ref":)") + ref +
                                                            R"(,"results":[{"screen":"apns-1","gone":true}]})")
                                             .value());
         }
       },
       "the relay did not answer"},
      {"the link ends while it waits",
       [&] { host->with_link([&](RelayLink& link) { close_relay_link(*host, link, "relay lost"); }); },
       "the relay connection closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case's answers are written for ref 1, so the counter starts over before each push.
    host->with_link([](RelayLink& link) { link.next_ref = 0; });
    connect();
    auto result = start_push(PushSelection{PushSelection::All{}});
    (void)next_sent();
    c.relay_side();
    EXPECT_EQ(result.get(), std::optional<std::string>(c.failure));
    EXPECT_EQ(push_of("apns-1")->token, "tok-a");
    // The request must leave the table however the push failed, including a timeout, where no
    // answer ever took it out.
    EXPECT_EQ(pending(), 0u);
  }
  // An answer that comes after its request gave up is ignored.
  complete_relay_request(*host, common::json::read(R"({"op":"push-result","ref":1})").value());
  EXPECT_EQ(pending(), 0u);
}

// Covers the gap between an answer claiming its request and delivering the value. If the time runs
// out in that gap, the push must still take the answer instead of reporting that the relay stayed
// silent.
TEST_F(RelayRequestsTest, AnAnswerHandedOverAsTheWaitEndsIsRead) {
  connect();
  auto result = start_push(PushSelection{PushSelection::All{}});
  (void)next_sent();
  // The answer's first half, as complete_relay_request does it: its request is taken
  // out of the table. The request's time then runs out before the answer is sent.
  std::optional<asyncrt::OneshotSender<Value>> taken;
  host->with_link([&](RelayLink& link) {
    auto found = link.pending_requests.find(1);
    ASSERT_NE(found, link.pending_requests.end());
    // The sender is moved out before the entry is erased; erasing first would destroy it and leave
    // nothing to send the answer with.
    taken.emplace(std::move(found->second));
    link.pending_requests.erase(found);
  });
  ASSERT_TRUE(taken.has_value());
  // Twice the configured wait, 400 ms here, so the push's time is over before the value is sent.
  std::this_thread::sleep_for(2 * host->config.relay_timings.relay_answer_wait);
  (void)taken->send(
      common::json::read(R"({"op":"push-result","ref":1,"results":[{"screen":"apns-1","gone":true}]})").value());
  EXPECT_EQ(result.get(), std::nullopt);
  EXPECT_EQ(push_of("apns-1"), std::nullopt);
}

TEST_F(RelayRequestsTest, NothingGoesOutWithoutTargetsOrWithoutAReadyRelay) {
  // Can block the test thread directly: with no registration among the screens the push returns at
  // once and needs no relay side.
  auto no_targets = [&] {
    return rt.block_on(relay_push_task("remote.paired", "x", {screen("bare", std::nullopt)}, host));
  };
  // No link exists yet, and still there is no failure: having no targets is settled before the
  // connection is looked at.
  EXPECT_EQ(no_targets(), std::nullopt);
  // Here there are targets but connect() has not run; the next push has a writer on a link that is
  // not ready. Both give the same reason.
  EXPECT_EQ(start_push(PushSelection{PushSelection::All{}}).get(), "not connected to the relay");
  connect(/*ready=*/false);
  EXPECT_EQ(start_push(PushSelection{PushSelection::All{}}).get(), "not connected to the relay");
  connect();
  EXPECT_EQ(no_targets(), std::nullopt);
  EXPECT_EQ(relay->try_recv(), std::nullopt);
  // Neither the push without targets nor the refused ones used up a ref, so the next real request
  // would still be number 1.
  EXPECT_EQ(host->with_link([](const RelayLink& link) { return link.next_ref; }), 0u);
}

}  // namespace
}  // namespace relaykit
