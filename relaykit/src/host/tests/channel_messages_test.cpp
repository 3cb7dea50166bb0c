#include "host/channel_messages.h"

#include "common/base64.h"
#include "crypto/fingerprint.h"
#include "relay_fixture.h"

namespace relaykit {
namespace {

using testing::eventually;
using testing::object;
using testing::ScreenSide;
using testing::Value;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Answers "<METHOD> <path> <body>" with one header; streams echo text back until closed.
// A request on a path under "/wait/" is answered only once the test lets it go.
class EchoApp : public AppHandler {
 public:
  std::mutex mutex;
  std::vector<std::pair<ScreenRequest, HeaderList>> requests;
  std::vector<std::uint16_t> closes;  // close codes the application side received
  std::vector<std::string> waiting;   // paths of the requests held at the application, in arrival order
  std::vector<asyncrt::OneshotSender<bool>> held_answers;

  // Lets the request held longest go; false when none is held.
  bool answer_oldest() {
    std::lock_guard lock(mutex);
    if (held_answers.empty()) return false;
    held_answers.front().send(true);
    held_answers.erase(held_answers.begin());
    waiting.erase(waiting.begin());
    return true;
  }
  std::vector<std::string> waiting_paths() {
    std::lock_guard lock(mutex);
    return waiting;
  }

  asyncrt::Task<AnsweredRequest> request(RemoteScreen, ScreenRequest request, HeaderList headers) override {
    if (request.path.starts_with("/wait/")) {
      auto [sender, receiver] = asyncrt::oneshot_channel<bool>();
      {
        std::lock_guard lock(mutex);
        waiting.push_back(request.path);
        held_answers.push_back(std::move(sender));
      }
      (void)co_await receiver.recv();
    }
    std::string body = request.body ? std::string(request.body->begin(), request.body->end()) : "-";
    auto text = request.method + " " + request.path + " " + body;
    {
      std::lock_guard lock(mutex);
      requests.emplace_back(std::move(request), std::move(headers));
    }
    co_return AnsweredRequest{ScreenAnswer{bytes(text), std::nullopt, 200}, HeaderList{{"x-seen", "1"}}};
  }

  // The application's side of a "/held" stream, driven by the test.
  std::optional<AppStreamEnds> held;

  // Opens "/gated" streams once the test lets them through.
  std::shared_ptr<asyncrt::Notify> gate = std::make_shared<asyncrt::Notify>();

  asyncrt::Task<OpenedStream> open_stream(RemoteScreen, std::string path, StreamAccounts accounts) override {
    if (path == "/refuse") co_return OpenedStream{StreamRefusal{4401, "no"}};
    if (path == "/gated") co_await gate->notified();
    auto [stream, ends] = stream_queues(accounts);
    if (path == "/held") {
      std::lock_guard lock(mutex);
      held.emplace(std::move(ends));
      co_return OpenedStream{std::move(stream)};
    }
    asyncrt::spawn(co_await boost::asio::this_coro::executor, echo(std::move(ends)));
    co_return OpenedStream{std::move(stream)};
  }

  std::vector<std::uint16_t> close_codes() {
    std::lock_guard lock(mutex);
    return closes;
  }

 private:
  asyncrt::Task<void> echo(AppStreamEnds ends) {
    auto& out = ends.to_host;
    while (auto item = co_await ends.from_host.recv()) {
      auto* message = &item->value;
      if (auto* text = std::get_if<StreamMessage::Text>(&message->value)) {
        if (text->text == "bye") {
          (void)out.send(StreamMessage{StreamMessage::Close{4000, "done"}});
          continue;
        }
        (void)out.send(StreamMessage{StreamMessage::Text{"echo:" + text->text}});
      } else if (auto* close = std::get_if<StreamMessage::Close>(&message->value)) {
        std::lock_guard lock(mutex);
        closes.push_back(close->code);
        co_return;
      }
    }
  }
};

class Mux : public testing::RelayFixture {
 protected:
  std::shared_ptr<EchoApp> app = std::make_shared<EchoApp>();
  ScreenSide screen{"tab", 7};
  std::vector<Value> received;

  HostConfig config() override {
    auto c = RelayFixture::config();
    c.app = app;
    c.screens_may_list = true;
    return c;
  }
  void SetUp() override {
    RelayFixture::SetUp();
    pair(screen);
    handshake(screen);
    send(object({{"t", "ping"}}));
    expect_messages(2);  // the pong and the greeting
    received.clear();
  }
  void send(const Value& message) {
    handle_channel_frame(*host, screen.message_piece(kPieceLast, common::json::write(message)));
  }
  void send_in_pieces(const Value& message) { send_text_in_pieces(common::json::write(message)); }
  void send_text_in_pieces(std::string_view text) {
    for (std::size_t at = 0; at < text.size(); at += kPieceMax) {
      bool last = at + kPieceMax >= text.size();
      handle_channel_frame(*host, screen.message_piece(last ? kPieceLast : kPieceMore, text.substr(at, kPieceMax)));
    }
  }
  // Waits until `count` messages have come in all, and returns them.
  std::vector<Value> expect_messages(std::size_t count) {
    eventually([&] {
      for (auto& m : channel_messages(screen)) received.push_back(std::move(m));
      return received.size() >= count;
    });
    EXPECT_EQ(received.size(), count) << common::json::write(Value(received));
    return received;
  }
  Value answer_to(const Value& request) {
    received.clear();
    send(request);
    auto all = expect_messages(1);
    return all.empty() ? Value() : all[0];
  }
};

// Holds a lock on a thread of its own, as another of the host's tasks would, from
// construction until release(): `hold` takes the lock and, holding it, calls the
// function it is given.
class HeldLock {
 public:
  explicit HeldLock(std::function<void(const std::function<void()>&)> hold)
      : thread_([this, hold = std::move(hold)] {
          hold([this] {
            held_ = true;
            (void)eventually([this] { return released_.load(); });
          });
        }) {
    EXPECT_TRUE(eventually([this] { return held_.load(); }));
  }
  ~HeldLock() { release(); }
  void release() {
    released_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> held_{false}, released_{false};
  std::thread thread_;
};

// A request of more than kMessageHandledHereMax, which the screen's inbox reads away
// from the relay client's task.
std::string large_request() {
  return R"({"b":")" + std::string(kMessageHandledHereMax + (1 << 20), 'x') +
         R"(","id":1,"m":"POST","p":"/a","t":"req"})";
}

Value refusal(int status, const char* code, const char* message, Value id = 1) {
  return object({{"t", "res"},
                 {"id", id},
                 {"s", status},
                 {"b", common::json::write(object({{"error", code}, {"message", message}}))},
                 {"ct", "application/json"}});
}

// A long body, read where its pieces were joined and decoded there, reaches the
// application byte for byte, the binary one past the first 4 MiB of joined text (whose
// buffer is given up for a larger one); one that is not base64 is refused as a short
// one is.
TEST_F(Mux, LongBodiesInPiecesReachTheApplicationWhole) {
  auto data = secure_random_bytes(std::size_t{5} << 20);
  std::string text;
  for (int i = 0; i < 40000; ++i) text += "line \xC3\xA9 " + std::to_string(i) + "\n";
  const std::string base64 = " \n" + common::encode_base64(data) + "\t";
  send_in_pieces(object({{"t", "req"}, {"id", 1}, {"m", "POST"}, {"p", "/bin"}, {"b", base64}, {"b64", true}}));
  send_in_pieces(object({{"t", "req"}, {"id", 2}, {"m", "POST"}, {"p", "/text"}, {"b", text}}));
  auto bad = base64;
  bad[bad.size() / 2] = '%';
  send_in_pieces(object({{"t", "req"}, {"id", 3}, {"b", bad}, {"b64", true}}));
  received.clear();
  auto answers = expect_messages(3);
  auto refused = std::find_if(answers.begin(), answers.end(), [](const Value& m) { return m.value("id", 0) == 3; });
  ASSERT_NE(refused, answers.end());
  EXPECT_TRUE(*refused == refusal(400, "bad_body", "The body is not valid base64.", 3));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(app->mutex);
    return app->requests.size() >= 2;
  }));
  std::lock_guard lock(app->mutex);
  for (const auto& [request, headers] : app->requests) {
    ASSERT_TRUE(request.body.has_value());
    EXPECT_TRUE(*request.body == (request.path == "/bin" ? data : bytes(text))) << request.path;
  }
}

// A long body is checked as UTF-8 only when it does not decode: one that is not UTF-8
// anywhere makes the message no JSON text, ignored without an answer; one that is UTF-8
// but not base64 is refused.
TEST_F(Mux, ALongBodyThatIsNotUtf8IsNoJsonText) {
  const std::string symbols = common::encode_base64(secure_random_bytes(6000));
  auto with = [&](std::initializer_list<std::pair<std::size_t, std::string_view>> changes) {
    auto body = symbols;
    for (auto [at, text] : changes) body.replace(at, text.size(), text);
    return body;
  };
  struct Case {
    const char* name;
    std::string body;
    bool b64;
    bool answered;
  };
  const Case cases[] = {
      {"base64", symbols, true, true},
      {"not UTF-8 first", with({{0, "\xFF"}}), true, false},
      {"not UTF-8 past a symbol outside the alphabet", with({{100, "%"}, {7000, "\xC3"}}), true, false},
      {"not UTF-8 in the last symbols", with({{symbols.size() - 3, "\xE2\x82"}}), true, false},
      {"UTF-8 outside the alphabet", with({{5000, "\xC3\xA9"}}), true, true},
      {"not UTF-8 as text", with({{4000, "\xFF"}}), false, false},
  };
  for (const auto& c : cases) {
    received.clear();
    send_text_in_pieces(R"({"t":"req","id":1,"b64":)" + std::string(c.b64 ? "true" : "false") + R"(,"b":")" + c.body +
                        R"("})");
    send(object({{"t", "ping"}}));
    auto messages = expect_messages(c.answered ? 2 : 1);
    auto count = [&](const char* t) {
      return std::count_if(messages.begin(), messages.end(), [&](const Value& m) { return m.value("t", "") == t; });
    };
    EXPECT_EQ(count("pong"), 1) << c.name;
    EXPECT_EQ(count("res"), c.answered ? 1 : 0) << c.name;
  }
}

TEST_F(Mux, RequestsReachTheApplicationAndTheirAnswersComeBack) {
  struct Case {
    const char* name;
    Value request;
    Value answer;
  };
  const char* bad_headers = "The request's headers are not ones that may cross the channel.";
  Value many = Value::object(), denied = Value::object();
  for (int i = 0; i < 33; ++i) many["x-" + std::to_string(i)] = "v";
  for (int i = 0; i < 65; ++i) denied["host" + std::string(i, ' ')] = "v";
  const Case cases[] = {
      {"plain", object({{"t", "req"}, {"id", 7}, {"p", "/api/x"}}),
       object({{"t", "res"}, {"id", 7}, {"s", 200}, {"b", "GET /api/x -"}, {"h", object({{"x-seen", "1"}})}})},
      {"method upper-cased", object({{"t", "req"}, {"id", 1}, {"m", "poſt"}, {"p", "/a"}}),
       object({{"t", "res"}, {"id", 1}, {"s", 200}, {"b", "POST /a -"}, {"h", object({{"x-seen", "1"}})}})},
      {"a JSON body", object({{"t", "req"}, {"id", 1}, {"p", "/a"}, {"b", object({{"k", 1}})}}),
       object({{"t", "res"}, {"id", 1}, {"s", 200}, {"b", "GET /a {\"k\":1}"}, {"h", object({{"x-seen", "1"}})}})},
      {"base64 body", object({{"t", "req"}, {"id", 1}, {"p", "/a"}, {"b", " aGk "}, {"b64", true}}),
       object({{"t", "res"}, {"id", 1}, {"s", 200}, {"b", "GET /a hi"}, {"h", object({{"x-seen", "1"}})}})},
      {"bad base64", object({{"t", "req"}, {"id", 1}, {"b", "a"}, {"b64", true}}),
       refusal(400, "bad_body", "The body is not valid base64.")},
      {"headers not an object", object({{"t", "req"}, {"id", 1}, {"h", 3}}), refusal(400, "bad_headers", bad_headers)},
      {"a space in a name", object({{"t", "req"}, {"id", 1}, {"h", object({{"a b", "v"}})}}),
       refusal(400, "bad_headers", bad_headers)},
      {"a line feed in a value", object({{"t", "req"}, {"id", 1}, {"h", object({{"a", "v\n"}})}}),
       refusal(400, "bad_headers", bad_headers)},
      {"33 names", object({{"t", "req"}, {"id", 1}, {"h", many}}), refusal(431, "headers_too_large", bad_headers)},
      {"65 members", object({{"t", "req"}, {"id", 1}, {"h", denied}}), refusal(431, "headers_too_large", bad_headers)},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_to(c.request), c.answer) << c.name;

  answer_to(object({{"t", "req"}, {"id", 1}, {"p", "/h"}, {"h", object({{"Host", "x"}, {"X-A", "  v  "}})}}));
  std::lock_guard lock(app->mutex);
  EXPECT_EQ(app->requests.back().second, (HeaderList{{"x-a", "v"}}));
}

TEST_F(Mux, RemotePathsAreTheHostsOwn) {
  auto info = answer_to(object({{"t", "req"}, {"id", 2}, {"p", "/_remote/info"}}));
  EXPECT_EQ(info["s"], 200);
  auto body = common::json::read(info["b"].get<std::string>()).value();
  EXPECT_EQ(body["fingerprintDigits"], key_fingerprint(host->key.public_key()));
  EXPECT_EQ(body["screen"]["id"], "tab");
  EXPECT_EQ(answer_to(object({{"t", "req"}, {"id", 1}, {"p", "/_remote"}})),
            refusal(404, "no_route", "No such route."));
  {
    std::lock_guard lock(app->mutex);
    EXPECT_TRUE(app->requests.empty());
  }

  // Removing itself: the answer first, then the revocation.
  received.clear();
  send(object({{"t", "req"}, {"id", 3}, {"m", "DELETE"}, {"p", "/_remote/screens/tab"}}));
  auto both = expect_messages(2);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0]["b"], "{\"ok\":true}");
  EXPECT_EQ(both[1], object({{"by", "self"}, {"t", "revoked"}}));
  EXPECT_FALSE(find_screen(*host, "tab").has_value());
}

TEST_F(Mux, StreamsOpenCarryTextAndClose) {
  send(object({{"t", "open"}, {"sid", 5}, {"p", "/s"}}));
  EXPECT_EQ(expect_messages(1)[0], object({{"t", "opened"}, {"sid", 5}}));
  send(object({{"t", "text"}, {"sid", 5}, {"d", "hi"}}));
  EXPECT_EQ(expect_messages(2)[1], object({{"t", "text"}, {"sid", 5}, {"d", "echo:hi"}}));
  send(object({{"t", "close"}, {"sid", 5}, {"code", 1005}}));
  EXPECT_TRUE(eventually([&] { return app->close_codes() == std::vector<std::uint16_t>{1000}; }));

  received.clear();
  send(object({{"t", "open"}, {"sid", 6}, {"p", "/s"}}));
  expect_messages(1);
  send(object({{"t", "text"}, {"sid", 6}, {"d", "bye"}}));  // the application closes
  EXPECT_EQ(expect_messages(2)[1], object({{"t", "close"}, {"sid", 6}, {"code", 4000}, {"reason", "done"}}));

  received.clear();
  send(object({{"t", "open"}, {"sid", 1}, {"p", "/refuse"}}));
  send(object({{"t", "open"}, {"sid", 2}, {"p", "/_remotex"}}));
  auto refusals = expect_messages(2);
  EXPECT_NE(std::find(refusals.begin(), refusals.end(),
                      object({{"t", "close"}, {"sid", 1}, {"code", 4401}, {"reason", "no"}})),
            refusals.end());
  EXPECT_NE(std::find(refusals.begin(), refusals.end(),
                      object({{"t", "close"}, {"sid", 2}, {"code", 4404}, {"reason", "No such stream."}})),
            refusals.end());
}

// The record can go while the channel is still open (a removal racing the screen's
// messages): requests and streams are then refused, and nothing reaches the application.
TEST_F(Mux, AScreenWhoseRecordIsGoneIsRefused) {
  host->with_state([](HostState& state) { state.screens.clear(); });
  EXPECT_EQ(answer_to(object({{"t", "req"}, {"id", 1}, {"p", "/a"}})),
            refusal(403, "revoked", "This screen was removed on the computer."));
  EXPECT_EQ(answer_to(object({{"t", "req"}, {"id", 1}, {"b", "%"}, {"b64", true}})),
            refusal(400, "bad_body", "The body is not valid base64."));
  EXPECT_EQ(
      answer_to(object({{"t", "open"}, {"sid", 9}, {"p", "/s"}})),
      object({{"t", "close"}, {"sid", 9}, {"code", 4403}, {"reason", "This screen was removed on the computer."}}));
  std::lock_guard lock(app->mutex);
  EXPECT_TRUE(app->requests.empty());
}

TEST_F(Mux, ANewOpenOnALiveStreamEndsTheOldOne) {
  send(object({{"t", "open"}, {"sid", 5}, {"p", "/s"}}));
  expect_messages(1);
  send(object({{"t", "open"}, {"sid", 5}, {"p", "/s"}}));
  EXPECT_EQ(expect_messages(2)[1], object({{"t", "opened"}, {"sid", 5}}));
  EXPECT_TRUE(eventually([&] { return app->close_codes() == std::vector<std::uint16_t>{1001}; }));
}

// The stream task of a replaced stream can be late to see its queue end. Until then the
// application may still send it text, data and a close: none of it may reach the screen
// under the reused id, where it would belong to the new stream.
TEST_F(Mux, AReplacedStreamSendsNothingMoreUnderItsId) {
  send(object({{"t", "open"}, {"sid", 5}, {"p", "/held"}}));
  EXPECT_EQ(expect_messages(1)[0], object({{"t", "opened"}, {"sid", 5}}));
  std::optional<asyncrt::CountedSender<StreamMessage>> old_queue;  // keeps the old task from seeing its end
  {
    auto connection = find_connection(*host, screen.cid);
    std::lock_guard lock(connection->streams_mutex);
    old_queue = connection->streams.at(5).queue;
  }
  send(object({{"t", "open"}, {"sid", 5}, {"p", "/s"}}));
  EXPECT_EQ(expect_messages(2)[1], object({{"t", "opened"}, {"sid", 5}}));

  AppStreamEnds old_app = [&] {
    std::lock_guard lock(app->mutex);
    return std::move(*app->held);
  }();
  (void)old_app.to_host.send(StreamMessage{StreamMessage::Text{"late"}});
  (void)old_app.to_host.send(StreamMessage{StreamMessage::Binary{bytes("late")}});
  (void)old_app.to_host.send(StreamMessage{StreamMessage::Close{4000, "late"}});
  // The old task ends on the application's close and lets go of the application's side.
  EXPECT_TRUE(eventually([&] { return old_app.from_host.is_finished(); }));

  send(object({{"t", "text"}, {"sid", 5}, {"d", "hi"}}));
  EXPECT_EQ(expect_messages(3)[2], object({{"t", "text"}, {"sid", 5}, {"d", "echo:hi"}}));
  EXPECT_EQ(sent_frames().size(), 0u);
}

// A stream whose application does not take its data ends once the stream's account is at
// its limit: the screen is told why, and the application gets what came before, then the
// same close. Nothing more for the stream is taken.
class MuxStreamBound : public Mux {
 protected:
  HostConfig config() override {
    auto c = Mux::config();
    c.link_limits.stream_bytes = 1024;
    return c;
  }
};

TEST_F(MuxStreamBound, AStreamWhoseDataTheApplicationDoesNotTakeIsEnded) {
  send(object({{"t", "open"}, {"sid", 5}, {"p", "/held"}}));
  expect_messages(1);
  const std::string text(600, 'a');
  for (int i = 0; i < 3; ++i) send(object({{"t", "text"}, {"sid", 5}, {"d", text + std::to_string(i)}}));
  send(object({{"t", "text"}, {"sid", 5}, {"d", "late"}}));
  EXPECT_EQ(expect_messages(2)[1], object({{"t", "close"},
                                           {"sid", 5},
                                           {"code", 4503},
                                           {"reason", "Lumareth's service is not taking this stream's data."}}));
  std::vector<std::string> got;
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(app->mutex);
    while (auto item = app->held->from_host.try_recv()) {
      if (auto* t = std::get_if<StreamMessage::Text>(&item->value.value)) got.push_back(t->text);
      if (auto* c = std::get_if<StreamMessage::Close>(&item->value.value)) got.push_back(std::to_string(c->code));
    }
    return app->held->from_host.is_finished();
  }));
  EXPECT_EQ(got, (std::vector<std::string>{text + "0", text + "1", "4503"}));
}

// What a screen sends behind a large message waits in its inbox until the large one has
// been handled (here held up at the screen lookup, by holding the state lock). A channel
// that ends meanwhile leaves it undone: the "open" behind the request opens no stream on
// a connection that is gone (its task would hold the stream, and the connection, for
// good), and the connection is let go.
TEST_F(Mux, WhatWaitsBehindALargeMessageIsDroppedWhenTheChannelEnds) {
  struct Case {
    const char* name;
    std::function<void()> end;
  };
  const Case cases[] = {
      {"the relay closes the connection", [&] { close(screen); }},
      {"a frame fails", [&] { handle_channel_frame(*host, screen.frame_at(1000, Bytes{0})); }},
      {"a new connection takes its id", [&] { open(screen); }},
  };
  for (const auto& c : cases) {
    std::weak_ptr<ScreenConnection> gone;
    {
      auto connection = find_connection(*host, screen.cid);
      gone = connection;
      HeldLock state([&](const auto& wait) { host->with_state([&](HostState&) { wait(); }); });
      send_text_in_pieces(large_request());
      send(object({{"t", "open"}, {"sid", 5}, {"p", "/held"}}));
      ASSERT_FALSE(connection->inbox->idle()) << c.name;
      c.end();
      state.release();
      ASSERT_TRUE(eventually([&] { return connection->inbox->idle(); })) << c.name;
      std::lock_guard lock(connection->streams_mutex);
      EXPECT_TRUE(connection->streams.empty()) << c.name;
    }
    EXPECT_TRUE(eventually([&] { return gone.expired(); })) << c.name;
    {
      std::lock_guard lock(app->mutex);
      EXPECT_FALSE(app->held.has_value()) << c.name;
    }
    sent();
    open(screen);
    handshake(screen);
    drain_events();
  }
}

// The screen agrees new keys while its "open" waits (behind a large message, and then
// for the application): "hs2" reaches the relay before any frame sealed with the new
// keys, which the screen could not open before it. The handshake is held up after the
// keys are installed (by holding the pieces lock it takes next) while the stream opens.
TEST_F(Mux, AHandshakeIsAnsweredBeforeAnyFrameSealedWithItsKeys) {
  auto connection = find_connection(*host, screen.cid);
  send_text_in_pieces(R"({"d":")" + std::string(kMessageHandledHereMax + (1 << 20), 'x') + R"(","sid":9,"t":"text"})");
  send(object({{"t", "open"}, {"sid", 5}, {"p", "/gated"}}));
  ASSERT_TRUE(eventually([&] { return app->gate->has_waiters(); }));

  auto keys_state = [&] {
    std::lock_guard lock(connection->keys_mutex);
    return std::pair(connection->keys->receive_counter, connection->keys->send_counter);
  };
  HeldLock pieces([&](const auto& wait) {
    std::lock_guard lock(connection->pieces_mutex);
    wait();
  });
  std::jthread handshake([&] { relay(screen.hs1()); });
  ASSERT_TRUE(eventually([&] { return keys_state().first == 0; }));  // the new keys
  app->gate->notify_one();
  ASSERT_TRUE(eventually([&] { return keys_state().second == 1; }));  // "opened" is sealed
  pieces.release();
  handshake.join();

  std::vector<SocketMessage> queued;
  while (auto item = outgoing->try_recv()) queued.push_back(std::move(*item));
  auto is_hs2 = [](const SocketMessage& m) {
    auto* text = std::get_if<SocketMessage::Text>(&m.value);
    return text && common::json::read(text->text)->value("op", "") == "hs2";
  };
  auto hs2 = std::find_if(queued.begin(), queued.end(), is_hs2);
  ASSERT_NE(hs2, queued.end());
  screen.finish(*common::json::read(std::get<SocketMessage::Text>(hs2->value).text), host->key.public_key(),
                registered_host_id(*host).value_or(""));
  std::vector<Value> after;
  std::uint64_t counter = 0;
  for (auto item = queued.begin(); item != queued.end(); ++item) {
    auto* frame = std::get_if<SocketMessage::Binary>(&item->value);
    if (!frame) continue;
    if (item < hs2) {
      EXPECT_FALSE(screen.open(frame->bytes, counter).has_value()) << "a frame under the new keys before hs2";
      continue;
    }
    auto plain = screen.open(frame->bytes, counter++);
    ASSERT_TRUE(plain.has_value());
    after.push_back(*common::json::read(std::string(plain->begin() + 1, plain->end())));
  }
  EXPECT_EQ(after, std::vector<Value>{object({{"t", "opened"}, {"sid", 5}})});
}

// The application takes a screen's requests a few at a time, and the link's a few more;
// the rest wait their turn in the order they came, none refused and none lost.
class MuxTurns : public Mux {
 protected:
  ScreenSide other{"pad", 8};

  HostConfig config() override {
    auto c = Mux::config();
    c.link_limits.screen_requests = 2;
    c.link_limits.link_requests = 3;
    return c;
  }
  void SetUp() override {
    Mux::SetUp();
    pair(other);
    handshake(other);
  }
  void request(ScreenSide& from, const std::string& path) {
    auto message = object({{"t", "req"}, {"id", path}, {"p", path}});
    handle_channel_frame(*host, from.message_piece(kPieceLast, common::json::write(message)));
  }
  // The paths at the application once `count` are, sorted: requests given one after
  // another start on tasks of their own, which may overtake one another.
  std::vector<std::string> waiting_when(std::size_t count) {
    EXPECT_TRUE(eventually([&] { return app->waiting_paths().size() == count; }))
        << app->waiting_paths().size() << " waiting, not " << count;
    auto paths = app->waiting_paths();
    std::sort(paths.begin(), paths.end());
    return paths;
  }
  // The host's frames so far to each connection.
  std::map<std::uint32_t, std::size_t> frames_by_connection() {
    std::map<std::uint32_t, std::size_t> count;
    for (const auto& frame : sent_frames()) ++count[*frame_connection_id(frame)];
    return count;
  }
  std::size_t held_bytes() {
    return host->with_link([](const RelayLink& link) { return link.load->held->held(); });
  }
};

TEST_F(MuxTurns, RequestsBeyondTheTurnsWaitAndAllAreAnswered) {
  using Paths = std::vector<std::string>;
  request(screen, "/wait/tab0");
  request(screen, "/wait/tab1");
  EXPECT_EQ(waiting_when(2), (Paths{"/wait/tab0", "/wait/tab1"}));
  for (int i = 2; i < 5; ++i) request(screen, "/wait/tab" + std::to_string(i));
  request(other, "/wait/pad0");
  // Past its screen's two turns, the link has one more: the other screen's request.
  EXPECT_EQ(waiting_when(3), (Paths{"/wait/pad0", "/wait/tab0", "/wait/tab1"}));
  for (int answered = 0; answered < 6; ++answered) {
    ASSERT_TRUE(eventually([&] { return !app->waiting_paths().empty(); })) << answered << " answered";
    EXPECT_LE(app->waiting_paths().size(), 3u);
    EXPECT_TRUE(app->answer_oldest());
  }
  EXPECT_TRUE(eventually([&] { return held_bytes() == 0; })) << held_bytes() << " bytes still held";
  auto frames = frames_by_connection();
  EXPECT_EQ(frames[screen.cid], 5u);  // one answer of one piece each
  EXPECT_EQ(frames[other.cid], 2u);   // its greeting, after its first frame, and its answer
}

// Requests waiting for their turn count in their screen's account: past its bound the
// screen's newest are refused, while another screen's request goes to the application.
class MuxScreenBound : public MuxTurns {
 protected:
  HostConfig config() override {
    auto c = MuxTurns::config();
    c.link_limits.screen_held_bytes = 3 * kRequestHeldBytes;
    return c;
  }
  void SetUp() override {
    MuxTurns::SetUp();
    handshake(screen);  // the screen's frames are counted from here on
  }
};

TEST_F(MuxScreenBound, AScreenPastItsBoundHasItsNewestRequestsRefused) {
  for (int i = 0; i < 6; ++i) request(screen, "/wait/tab" + std::to_string(i));
  received.clear();
  auto refused = expect_messages(2)[1];  // after the greeting
  EXPECT_EQ(refused["id"], "/wait/tab5");
  EXPECT_EQ(refused["s"], 429);
  request(other, "/wait/pad0");
  EXPECT_EQ(waiting_when(3), (std::vector<std::string>{"/wait/pad0", "/wait/tab0", "/wait/tab1"}));
  for (int answered = 0; answered < 6; ++answered) EXPECT_TRUE(eventually([&] { return app->answer_oldest(); }));
  EXPECT_TRUE(eventually([&] { return held_bytes() == 0; })) << held_bytes() << " bytes still held";
}

// An answer that waits for room on the relay link gives its turns back first: the
// screen's next request goes to the application meanwhile.
class MuxOneTurn : public MuxTurns {
 protected:
  HostConfig config() override {
    auto c = MuxTurns::config();
    c.link_limits.screen_requests = 1;
    return c;
  }
};

TEST_F(MuxOneTurn, AnAnswerWaitingForTheRelayHoldsNoTurn) {
  auto queue = asyncrt::make_budget(100);
  host->with_link([&](RelayLink& link) {
    auto [sender, receiver] = outgoing_queue();
    outgoing.emplace(std::move(receiver));
    link.writer.emplace(std::move(sender), queue);
  });
  Value fills_the_queue = object({{"t", "x"}, {"d", std::string(1000, 'a')}});
  send_channel_message(*host, *find_connection(*host, screen.cid), fills_the_queue);
  request(screen, "/first");
  request(screen, "/second");
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(app->mutex);
    return app->requests.size() == 2;
  }));
  queue->release(queue->held());
  sent_frames();
}

TEST_F(MuxTurns, RequestsWaitingWhenTheConnectionEndsAreDroppedAndHoldNothing) {
  for (int i = 0; i < 4; ++i) request(screen, "/wait/tab" + std::to_string(i));
  (void)waiting_when(2);
  EXPECT_GE(held_bytes(), 4 * kRequestHeldBytes);
  close(screen);
  EXPECT_TRUE(app->answer_oldest());
  EXPECT_TRUE(app->answer_oldest());
  EXPECT_TRUE(eventually([&] { return held_bytes() == 0; })) << held_bytes() << " bytes still held";
  EXPECT_TRUE(app->waiting_paths().empty()) << "a request went to the application after its connection ended";
}

}  // namespace
}  // namespace relaykit
