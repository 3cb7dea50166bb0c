// Screens' streams through the bridge to the fake local service's WebSockets.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "asyncrt/timer.h"
#include "asyncrt/unbounded.h"
#include "common/json.h"
#include "fake_service.h"
#include "remote/screen_bridge.h"

namespace bridge_test {
namespace {

using relaykit::StreamMessage;

// A safety ceiling for a wait that should end in milliseconds; never the
// condition a test checks.
constexpr auto kCeiling = std::chrono::seconds(20);

// The fake service is shared by the whole suite, while each test gets its own fixture object and
// so its own runtime. The helpers wrap coroutines in block_on, so test bodies stay plain
// sequential code. A wait that fails comes back as a value that matches no expectation here, such
// as close code 0 or "<not text>", so the test reports it instead of hanging.
class StreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new FakeService(); }
  static void TearDownTestSuite() { delete service_; }

  // The arguments go in as coroutine parameters, which are moved into the coroutine's own frame;
  // captures would stay behind in the lambda object.
  relaykit::OpenedStream open(std::shared_ptr<const shell::ServiceTarget> target, std::string path,
                              std::string id = "tab-01", relaykit::StreamAccounts accounts = roomy_accounts()) {
    // block_on needs a value type with a default: the variant has none.
    auto opened = runtime_.block_on(
        [](std::shared_ptr<const shell::ServiceTarget> target, std::string path, std::string id,
           relaykit::StreamAccounts accounts) -> asyncrt::Task<std::optional<relaykit::OpenedStream>> {
          auto screen = screen_named(id, "Anna's iPad");  // not a temporary: gcc 12 may destroy one twice
          co_return co_await shell::bridge_screen(std::move(target), std::move(screen), std::move(path),
                                                  std::move(accounts));
        }(std::move(target), std::move(path), std::move(id), std::move(accounts)));
    // The coroutine's single co_return carries a value, so the optional is full here.
    return std::move(*opened);
  }
  // Each call makes two fresh budgets of 2^30, so streams opened with the default share no account
  // and have room to spare. A test about limits passes its own budget instead.
  static relaykit::StreamAccounts roomy_accounts() {
    return {asyncrt::make_budget(std::size_t{1} << 30), asyncrt::make_budget(std::size_t{1} << 30)};
  }
  // For paths that must open. On a refusal ADD_FAILURE records the path and code but does not
  // stop, and std::get then throws std::bad_variant_access, which ends the test body.
  relaykit::AppStream open_ok(std::string path, relaykit::StreamAccounts accounts = roomy_accounts()) {
    auto opened = open(service_->target(), path, "tab-01", std::move(accounts));
    if (auto* refusal = std::get_if<relaykit::StreamRefusal>(&opened))
      ADD_FAILURE() << path << " refused with " << refusal->code;
    return std::get<relaykit::AppStream>(std::move(opened));
  }

  // The next message toward the screen; a close with code 0 when none came.
  StreamMessage next(relaykit::AppStream& stream) {
    // Waits for the queue to be ready, then takes one item without waiting. wait_ready also
    // completes when the queue has ended, so an empty try_recv means the end. That and a timeout
    // both give nullopt.
    auto got = runtime_.block_on(
        [](asyncrt::CountedReceiver<StreamMessage>& from) -> asyncrt::Task<std::optional<StreamMessage>> {
          if (!co_await asyncrt::with_timeout(from.wait_ready(), kCeiling)) co_return std::nullopt;
          auto item = from.try_recv();
          if (!item) co_return std::nullopt;
          co_return std::move(item->value);
        }(stream.from_app));
    return got ? *got : StreamMessage{StreamMessage::Close{0, "nothing came"}};
  }
  // Takes one message whatever its kind: a message that turns out not to be text is used up and
  // cannot be read again by next_close.
  std::string next_text(relaykit::AppStream& stream) {
    auto message = next(stream);
    if (auto* text = std::get_if<StreamMessage::Text>(&message.value)) return text->text;
    return "<not text>";
  }
  std::pair<std::uint16_t, std::string> next_close(relaykit::AppStream& stream) {
    auto message = next(stream);
    if (auto* close = std::get_if<StreamMessage::Close>(&message.value)) return {close->code, close->reason};
    return {0, "<not a close>"};
  }
  // True once the queue toward the screen has ended (the pump dropped its end).
  bool ends(relaykit::AppStream& stream) {
    // Read the close with next_close before calling this. wait_ready also completes for a waiting
    // message, and nothing here takes that message out.
    return runtime_.block_on([](asyncrt::CountedReceiver<StreamMessage>& from) -> asyncrt::Task<bool> {
      if (!co_await asyncrt::with_timeout(from.wait_ready(), kCeiling)) co_return false;
      co_return from.is_finished();
    }(stream.from_app));
  }
  static void say(relaykit::AppStream& stream, std::string text) {
    stream.to_app.send({StreamMessage::Text{std::move(text)}});
  }

  static FakeService* service_;
  // Streams are locals of the test bodies, so they are destroyed before the fixture and this
  // runtime are.
  asyncrt::Runtime runtime_{2};
};
FakeService* StreamTest::service_ = nullptr;

// Cases with nothing_listens set prove when the refusal is decided: against the same dead target a
// good path gives 4502, so a 4400 there was given on the path or screen id alone, before the
// connection could matter.
TEST_F(StreamTest, RefusesWithTheCloseCodeOfEachFailure) {
  const std::string service_down = "Lumareth's service did not answer.";
  struct Case {
    std::string path;
    std::string screen_id;
    bool nothing_listens;
    std::uint16_t code;
    std::string reason;
  };
  // The dot segment is refused plain and percent-encoded, in either hex case. For a service that
  // answers without opening a socket, the close code is 4000 plus the HTTP status, so 404 gives
  // 4404 and even 200 gives 4200. 502 gives 4502 and shares its reason with a service that cannot
  // be reached or answers malformed data.
  const Case cases[] = {
      {"/api/x/../y", "tab", true, 4400, "Refused."},
      {"/other/x", "tab", true, 4400, "Refused."},
      {"/api/a#b", "tab", true, 4400, "Refused."},
      {"/api/a/%2e%2E", "tab", true, 4400, "Refused."},
      {"/api/x", std::string(129, 'a'), true, 4400, "Refused."},
      {"/api/a\"b", "tab", true, 4400, "Refused."},  // no WebSocket URL can be made of it
      {"/api/x", "tab", true, 4502, service_down},
      {"/api/ws/refuse/404", "tab", false, 4404, "Refused."},
      {"/api/ws/refuse/401", "tab", false, 4401, "Refused."},
      {"/api/ws/refuse/502", "tab", false, 4502, service_down},
      {"/api/ws/refuse/200", "tab", false, 4200, "Refused."},
      {"/api/raw/malformed", "tab", false, 4502, service_down},
  };
  auto nowhere = unused_target();
  for (const auto& c : cases) {
    auto opened = open(c.nothing_listens ? nowhere : service_->target(), c.path, c.screen_id);
    auto* refusal = std::get_if<relaykit::StreamRefusal>(&opened);
    // ASSERT rather than EXPECT, because the next lines dereference the pointer. A stream that
    // opens by mistake therefore ends the whole table, while a wrong code or reason lets the later
    // cases run.
    ASSERT_NE(refusal, nullptr) << c.path;
    EXPECT_EQ(refusal->code, c.code) << c.path;
    EXPECT_EQ(refusal->reason, c.reason) << c.path;
  }
}

TEST_F(StreamTest, OpensTheServiceSocketWithTheBridgeHeaders) {
  auto stream = open_ok("/api/ws/echo?room=1");
  // The text "headers" makes the echo endpoint answer with JSON describing the request that opened
  // its socket, so the checks below see what the service received and not what the bridge meant to
  // send.
  say(stream, "headers");
  auto seen = common::json::read(next_text(stream));
  ASSERT_TRUE(seen) << seen.error().message;
  EXPECT_EQ((*seen)["url"], "/api/ws/echo?room=1");
  EXPECT_EQ((*seen)["host"], shell::socket_address_text(service_->target()->addr));
  EXPECT_EQ((*seen)["remote"], kToken);
  EXPECT_EQ((*seen)["screen"], "tab-01");
  // The screen name set in open() arrives percent-encoded: its apostrophe as %27 and its space as
  // %20.
  EXPECT_EQ((*seen)["name"], "Anna%27s%20iPad");
  EXPECT_TRUE((*seen)["protocol"].is_null());
}

TEST_F(StreamTest, CarriesTextBothWaysAndDropsTheScreensBinary) {
  auto stream = open_ok("/api/ws/echo");
  say(stream, "one");
  // Sent between two texts so that its loss can be seen without a timed wait: any answer to it
  // would be read below in place of "echo:two".
  stream.to_app.send({StreamMessage::Binary{{1, 2, 3}}});
  say(stream, "two");
  EXPECT_EQ(next_text(stream), "echo:one");
  EXPECT_EQ(next_text(stream), "echo:two");  // never "got-binary"
}

TEST_F(StreamTest, GivesTheServicesBinaryAsText) {
  auto stream = open_ok("/api/ws/echo");
  // Bytes that are valid UTF-8 pass unchanged, as c3 a9 does. An invalid byte becomes U+FFFD: ff
  // 41 turns into ef bf bd followed by "A". The expected literal is split before "A" because A is
  // a hex digit and would otherwise be read as part of the \xbd escape.
  const std::pair<std::string, std::string> cases[] = {
      {"68c3a9", "h\xc3\xa9"},
      {"ff41",
       "\xef\xbf\xbd"
       "A"},
      {"", ""},
  };
  for (const auto& [hex, text] : cases) {
    say(stream, "binary-hex:" + hex);
    EXPECT_EQ(next_text(stream), text) << hex;
  }
}

TEST_F(StreamTest, MapsTheServicesEndToTheScreensClose) {
  // A code and reason given by the service reach the screen as they are; a close without a code
  // becomes 1011.
  const std::pair<std::string, std::pair<std::uint16_t, std::string>> cases[] = {
      {"close:4001:see you", {4001, "see you"}},
      {"close:1000:", {1000, ""}},
      {"close-nocode", {1011, ""}},
  };
  for (const auto& [command, close] : cases) {
    // A new stream for each command, since each command ends the socket it is sent on.
    auto stream = open_ok("/api/ws/echo");
    say(stream, command);
    EXPECT_EQ(next_close(stream), close) << command;
    EXPECT_TRUE(ends(stream)) << command;
  }
  // A dropped socket ends the read with 1011; when the drop meets the write of the
  // command itself, that write's failure gives its own reason first. Both are right.
  auto stream = open_ok("/api/ws/echo");
  say(stream, "drop");
  auto [code, reason] = next_close(stream);
  EXPECT_EQ(code, 1011);
  EXPECT_TRUE(reason.empty() || reason == "Lumareth's service went away.") << reason;
  EXPECT_TRUE(ends(stream));
}

// While what waits toward the screen holds its account's limit, the bridge reads nothing
// more from the service: its messages wait in the service's socket, and come in order
// once there is room.
TEST_F(StreamTest, ReadsTheServiceOnlyWhileTheScreensSideHasRoom) {
  auto toward_screen = asyncrt::make_budget(1000);
  toward_screen->add(1000);  // what the screen's side holds already
  // Just the account toward the screen is full. The one toward the service stays roomy, so both
  // texts can leave and what is held back is their echoes.
  auto stream = open_ok("/api/ws/echo", {roomy_accounts().to_app, toward_screen});
  say(stream, "one");
  say(stream, "two");
  auto early = runtime_.block_on([](asyncrt::CountedReceiver<StreamMessage>& from) -> asyncrt::Task<bool> {
    // That nothing arrives can only be shown by waiting a while. The wait is short because the
    // test spends it in full when it passes.
    co_return co_await asyncrt::with_timeout(from.wait_ready(), std::chrono::milliseconds(300));
  }(stream.from_app));
  EXPECT_FALSE(early) << "the service was read with no room toward the screen";
  // Gives back exactly the 1000 added above, which leaves the budget empty and lets the reading
  // start.
  toward_screen->release(1000);
  EXPECT_EQ(next_text(stream), "echo:one");
  EXPECT_EQ(next_text(stream), "echo:two");
}

// A second socket, the watch, reports how the service saw the echo socket end. This checks the
// service's side of the close, which the stream under test cannot show.
TEST_F(StreamTest, ClosesTheServiceSocketWhenTheScreenGoes) {
  enum class Ending { ScreenCloses, QueueEnds, ScreenStopsListening };
  for (Ending ending : {Ending::ScreenCloses, Ending::QueueEnds, Ending::ScreenStopsListening}) {
    auto watch = open_ok("/api/ws/watch");
    // Waiting for this greeting puts the watcher in place before the socket it reports on is
    // opened, so the close cannot come too early for it.
    ASSERT_EQ(next_text(watch), "watching");
    auto stream = open_ok("/api/ws/echo");
    switch (ending) {
      case Ending::ScreenCloses:
        stream.to_app.send({StreamMessage::Close{4000, "bye"}});
        break;
      case Ending::QueueEnds:
        // Drops the sending end without a close message, as when a screen vanishes.
        stream.to_app.reset();
        break;
      case Ending::ScreenStopsListening:
        stream.from_app.close();
        say(stream, "anything");  // its echo finds nobody to take it
        break;
    }
    // The service sees the same 1000 "closed" for all three endings; the screen's own 4000 "bye"
    // is not passed on.
    EXPECT_EQ(next_text(watch), "closed 1000 closed") << static_cast<int>(ending);
    // In the third case the test closed the receiving end itself, so its end would say nothing
    // about the bridge.
    if (ending != Ending::ScreenStopsListening) {
      EXPECT_TRUE(ends(stream));
    }
  }
}

}  // namespace
}  // namespace bridge_test
