#include <atomic>
#include <functional>
#include <thread>

#include "common/base64.h"
#include "relay_fixture.h"

namespace relaykit {
namespace {

using testing::object;
using testing::ScreenSide;
using testing::Value;

class Channel : public testing::RelayFixture {
 protected:
  ScreenSide screen{"tab", 7};

  void SetUp() override {
    RelayFixture::SetUp();
    pair(screen);
    handshake(screen);
    drain_events();
  }
  std::shared_ptr<ScreenConnection> connection(std::uint32_t cid = 7) { return find_connection(*host, cid); }
  void frame_in(Bytes frame) { handle_channel_frame(*host, std::move(frame)); }
  void ping() { frame_in(screen.message_piece(kPieceLast, R"({"t":"ping"})")); }

  // The connection was kicked at the relay with `kick_reason` and closed with `reason`.
  void expect_failed(const std::string& reason, const std::string& what,
                     const std::string& kick_reason = "A frame failed to decrypt.") {
    EXPECT_EQ(only_sent(), object({{"op", "kick"}, {"cid", 7}, {"reason", kick_reason}})) << what;
    EXPECT_EQ(connection(), nullptr) << what;
    bool announced = false;
    for (auto& event : drain_events()) {
      if (auto* closed = std::get_if<HostEvent::ChannelClosed>(&event.value)) announced = closed->reason == reason;
    }
    EXPECT_TRUE(announced) << what;
    auto entries = recent_log_entries(*host, 1);
    EXPECT_EQ(entries[0].outcome, reason) << what;
  }
};

const Value kPong = object({{"t", "pong"}});
const Value kGreeting = object({{"name", "desk"}, {"platform", "linux"}, {"t", "host"}});

TEST_F(Channel, AHandshakeInstallsKeysLogsAndAnnouncesTheChannel) {
  EXPECT_TRUE(connection()->has_keys());
  EXPECT_FALSE(connection()->greeted.load());
  auto stored = store->load_state();
  ASSERT_NE((*stored)->screens[0].last_seen, std::nullopt);
  auto entries = recent_log_entries(*host, 1);
  EXPECT_EQ(entries[0].kind, "channel");
  EXPECT_EQ(entries[0].screen_name, "Tab");
  EXPECT_TRUE(screen_statuses(*host)[0].online);

  // Again on the same connection: new keys, the old channel's entry ends as "closed".
  auto first_log = entries[0].id;
  handshake(screen);
  auto events = drain_events();
  ASSERT_EQ(events.size(), 1u);
  auto* opened = std::get_if<HostEvent::ChannelOpened>(&events[0].value);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->screen_id, "tab");
  EXPECT_EQ(opened->log_id, first_log + 1);
  EXPECT_EQ(recent_log_entries(*host, 2)[1].outcome, "closed");
}

TEST_F(Channel, HandshakesThatFail) {
  ScreenSide stranger{"stranger", 8};
  open(stranger);
  relay(stranger.hs1());
  EXPECT_EQ(only_sent(), object({{"op", "unpaired"}, {"cid", 8}}));
  relay(ScreenSide{"tab", 99}.hs1());  // never announced
  EXPECT_TRUE(sent().empty());

  auto compressed = Bytes(screen.ephemeral.public_key().begin(), screen.ephemeral.public_key().begin() + 33);
  compressed[0] = 0x02;
  auto off_curve = Bytes(screen.ephemeral.public_key().begin(), screen.ephemeral.public_key().end());
  off_curve[64] ^= 1;
  struct Case {
    const char* name;
    const char* member;
    Value value;  // null: left out
  };
  const Case cases[] = {{"15-byte nonce", "n", encode_base64url(secure_random_bytes(15))},
                        {"17-byte nonce", "n", encode_base64url(secure_random_bytes(17))},
                        {"compressed key", "e", encode_base64url(compressed)},
                        {"key off the curve", "e", encode_base64url(off_curve)},
                        {"no key", "e", Value()}};
  auto log_size = recent_log_entries(*host, 100).size();
  for (const auto& c : cases) {
    auto hs1 = screen.hs1();
    if (c.value.is_null()) {
      hs1.erase(c.member);
    } else {
      hs1[c.member] = c.value;
    }
    relay(hs1);
    EXPECT_EQ(only_sent(), object({{"op", "kick"}, {"cid", 7}, {"reason", "Handshake failed."}})) << c.name;
  }
  EXPECT_EQ(recent_log_entries(*host, 100).size(), log_size);
  EXPECT_TRUE(drain_events().empty());
  ping();  // the channel agreed before is untouched
  EXPECT_EQ(channel_messages(screen), (std::vector<Value>{kPong, kGreeting}));
}

TEST_F(Channel, ThePongComesBeforeTheGreetingAfterEachKeyAgreement) {
  ping();
  EXPECT_EQ(channel_messages(screen), (std::vector<Value>{kPong, kGreeting}));
  ping();
  EXPECT_EQ(channel_messages(screen), std::vector<Value>{kPong});
  EXPECT_TRUE(connection()->greeted.load());

  handshake(screen);
  frame_in(screen.frame({}));  // an empty frame opens: the greeting and nothing else
  EXPECT_EQ(channel_messages(screen), std::vector<Value>{kGreeting});
  EXPECT_EQ(connection()->keys->receive_counter, 1u);
}

TEST_F(Channel, FramesThatFailEndTheConnection) {
  auto good = screen.message_piece(kPieceLast, R"({"t":"ping"})");
  struct Case {
    const char* name;
    std::function<std::vector<Bytes>(ScreenSide&)> frames;
  };
  const Case cases[] = {
      {"27 bytes",
       [](ScreenSide& s) {
         auto f = s.frame(Bytes{});
         f.pop_back();
         return std::vector<Bytes>{f};
       }},
      {"replayed counter",
       [](ScreenSide& s) {
         auto f = s.frame(Bytes{0});
         return std::vector<Bytes>{f, f};
       }},
      {"skipped counter", [](ScreenSide& s) { return std::vector<Bytes>{s.frame_at(1, Bytes{0})}; }},
      {"tampered tag",
       [](ScreenSide& s) {
         auto f = s.frame(Bytes{0});
         f.back() ^= 1;
         return std::vector<Bytes>{f};
       }},
      {"tampered text",
       [](ScreenSide& s) {
         auto f = s.frame(Bytes{0, 1});
         f[12] ^= 1;
         return std::vector<Bytes>{f};
       }},
  };
  for (const auto& c : cases) {
    auto frames = c.frames(screen);
    for (auto& f : frames) frame_in(f);
    sent_frames();
    expect_failed("bad frame", c.name);
    open(screen);
    handshake(screen);
    drain_events();
  }
}

TEST_F(Channel, FramesThatAreIgnored) {
  ScreenSide waiting{"tab", 9};
  open(waiting);  // announced, no keys yet
  waiting.keys.emplace(secure_random_bytes(64));
  auto before_keys = waiting.frame(Bytes{0});
  before_keys.resize(27);
  ScreenSide unknown{"tab", 55};
  unknown.keys.emplace(secure_random_bytes(64));
  for (auto frame : {Bytes{0, 0, 0}, waiting.frame(Bytes{0}), before_keys, unknown.frame(Bytes{0})}) frame_in(frame);
  EXPECT_TRUE(sent().empty());
  EXPECT_NE(connection(9), nullptr);

  // Pieces of an unknown kind, stream data for no stream and text that is no JSON.
  for (auto plain : {Bytes{9, 1, 2}, Bytes{kPieceStream, 0, 0, 0, 1, 5}, Bytes{kPieceStream, 0}}) {
    frame_in(screen.frame(plain));
  }
  // A raw control byte in a string, in a message of one piece and of two.
  const std::string raw_control = "{\"t\":\"ping\",\"x\":\"AAAAAAAAAAAAAAAA\x1F";
  for (const std::string& text : {std::string("{"), std::string("[1]"), std::string(R"({"t":"ping"} x)"),
                                  std::string(R"({"t":"nope"})"), raw_control + "\"}"}) {
    frame_in(screen.message_piece(kPieceLast, text));
  }
  frame_in(screen.message_piece(kPieceMore, raw_control));
  frame_in(screen.message_piece(kPieceLast, "\"}"));
  EXPECT_EQ(channel_messages(screen), std::vector<Value>{kGreeting});
  EXPECT_EQ(connection()->keys->receive_counter, 10u);
}

TEST_F(Channel, PiecesMakeOneMessageUpTo4096) {
  auto [to_app, from_screen] =
      asyncrt::counted_channel<StreamMessage>(asyncrt::make_budget(std::size_t{1} << 20), stream_message_bytes);
  {
    auto c = connection();
    std::lock_guard lock(c->streams_mutex);
    c->streams.emplace(3, StreamSlot{1, to_app});
  }
  frame_in(screen.message_piece(kPieceMore, R"({"t":)"));
  frame_in(screen.frame(Bytes{kPieceStream, 0, 0, 0, 3, 'h', 'i'}));
  frame_in(screen.message_piece(kPieceLast, R"("ping"})"));
  auto data = from_screen.try_recv();
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(std::get<StreamMessage::Binary>(data->value.value).bytes, (Bytes{'h', 'i'}));
  // The greeting follows the first frame that opens, here the first piece.
  EXPECT_EQ(channel_messages(screen), (std::vector<Value>{kGreeting, kPong}));

  auto send_pieces = [&](std::size_t more) {
    frame_in(screen.message_piece(kPieceMore, R"({"t":"ping")"));
    for (std::size_t i = 1; i < more; ++i) frame_in(screen.message_piece(kPieceMore, " "));
    frame_in(screen.message_piece(kPieceLast, "}"));
  };
  send_pieces(4095);
  EXPECT_EQ(channel_messages(screen), std::vector<Value>{kPong});
  send_pieces(4096);
  expect_failed("bad frame", "4097 pieces");
}

// The screen is told the message was too large, not that a frame failed to open.
TEST_F(Channel, AMessageOverTheCapEndsTheConnectionNamingTheSize) {
  std::string sixteen_mib(std::size_t{16} << 20, ' ');
  for (int i = 0; i < 4; ++i) frame_in(screen.message_piece(kPieceMore, sixteen_mib));
  EXPECT_TRUE(sent().empty());
  frame_in(screen.message_piece(kPieceLast, "x"));
  expect_failed("message too large", "64 MiB and one byte", "A message was larger than 64 MiB.");
  EXPECT_EQ(connection(), nullptr);
}

// A large message from one screen is read and handled away from the caller, the relay
// client's task, whether it comes in many pieces or in one long frame: while its
// handling is held up (here at the screen lookup, by holding the state lock), another
// screen's ping is answered. Handled on the caller, the large message would keep the
// ping waiting until the lock is let go.
TEST_F(Channel, AnotherScreenIsAnsweredWhileALargeMessageIsHandled) {
  ScreenSide other{"tab2", 8};
  pair(other);
  handshake(other);
  drain_events();
  std::string body(kMessageHandledHereMax, '\0');  // longer still as base64
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131);
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  auto request = common::json::write(object(
      {{"t", "req"}, {"id", 1}, {"m", "POST"}, {"p", "/api/x"}, {"b", common::encode_base64(bytes)}, {"b64", true}}));
  std::uint64_t other_frames = 0;
  for (std::size_t piece_size : {kPieceMax, request.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece_size));
    std::vector<Bytes> large;
    for (std::size_t at = 0; at < request.size(); at += piece_size) {
      auto last = at + piece_size >= request.size();
      large.push_back(screen.message_piece(last ? kPieceLast : kPieceMore, request.substr(at, piece_size)));
    }
    std::atomic<bool> holding{false}, answered{false}, answered_while_held{false};
    std::thread holder([&] {
      host->with_state([&](HostState&) {
        holding = true;
        (void)testing::eventually([&] { return answered.load(); });
        answered_while_held = answered.load();
      });
    });
    ASSERT_TRUE(testing::eventually([&] { return holding.load(); }));
    for (auto& frame : large) frame_in(std::move(frame));
    frame_in(other.message_piece(kPieceLast, R"({"t":"ping"})"));
    // The other screen's pong, straight from the relay writer's queue.
    const Bytes pong{kPieceLast, '{', '"', 't', '"', ':', '"', 'p', 'o', 'n', 'g', '"', '}'};
    bool seen = testing::eventually([&] {
      while (auto item = outgoing->try_recv()) {
        auto* frame = std::get_if<SocketMessage::Binary>(&item->value);
        if (!frame || frame_connection_id(frame->bytes) != other.cid) continue;
        auto plain = other.open(frame->bytes, other_frames++);
        if (plain && *plain == pong) answered = true;
      }
      return answered.load();
    });
    holder.join();
    EXPECT_TRUE(seen);
    EXPECT_TRUE(answered_while_held);
    // Once the lock is free the large request goes on: the fixture has no application,
    // so it is handled without an answer.
    EXPECT_TRUE(testing::eventually([&] { return channel_inboxes_idle(*host); }));
  }
}

// The pieces of messages not yet whole count in the link's account of them: a piece that
// would take it past its limit ends its screen's connection, naming the limit, while the
// message that fits goes on; what a message held is given back once it is whole, and
// when its connection ends.
class ChannelAssembly : public Channel {
 protected:
  ScreenSide other{"tab2", 8};
  HostConfig config() override {
    auto c = Channel::config();
    c.link_limits.assembly_bytes = std::size_t{1} << 20;
    return c;
  }
  void SetUp() override {
    Channel::SetUp();
    pair(other);
    handshake(other);
    drain_events();
  }
  std::size_t assembling() {
    return host->with_link([](const RelayLink& link) { return link.load->assembly->held(); });
  }
};

TEST_F(ChannelAssembly, APieceThatWouldPassTheAccountEndsItsMessageAndTheOtherGoesOn) {
  const std::string filler(600 << 10, ' ');
  frame_in(screen.message_piece(kPieceMore, R"({"t":"ping","x":")" + filler));
  EXPECT_GE(assembling(), filler.size());
  frame_in(other.message_piece(kPieceMore, filler));
  EXPECT_EQ(
      only_sent(),
      object({{"op", "kick"}, {"cid", 8}, {"reason", "The messages being received were larger than 1 MiB in all."}}));
  EXPECT_EQ(connection(8), nullptr);
  EXPECT_LT(assembling(), std::size_t{1} << 20);
  frame_in(screen.message_piece(kPieceLast, R"("})"));
  EXPECT_EQ(channel_messages(screen), (std::vector<Value>{kGreeting, kPong}));
  EXPECT_EQ(assembling(), 0u);

  frame_in(screen.message_piece(kPieceMore, filler));
  close(screen);
  EXPECT_EQ(assembling(), 0u) << "a closed connection still holds its half message";
}

// A tablet that reconnects without closing: its fifth connection replaces the oldest,
// which the relay is asked to drop; another screen's connections do not count.
TEST_F(Channel, AScreensFifthConnectionReplacesItsOldest) {
  ScreenSide bystander{"elsewhere", 20};
  open(bystander);
  for (std::uint32_t cid : {8u, 9u, 10u}) open(ScreenSide{"tab", cid});
  open(ScreenSide{"tab", 9});  // the same connection again: one of the four still
  EXPECT_TRUE(sent().empty());
  open(ScreenSide{"tab", 11});
  EXPECT_EQ(only_sent(), object({{"op", "kick"}, {"cid", 7}, {"reason", "This screen opened a newer connection."}}));
  EXPECT_EQ(connection(7), nullptr);
  for (std::uint32_t cid : {8u, 9u, 10u, 11u, 20u}) EXPECT_NE(connection(cid), nullptr) << cid;
  bool announced = false;
  for (auto& event : drain_events()) {
    if (auto* closed = std::get_if<HostEvent::ChannelClosed>(&event.value)) announced = closed->reason == "replaced";
  }
  EXPECT_TRUE(announced);
}

TEST_F(Channel, AKeyAgreementDiscardsAHalfReceivedMessage) {
  frame_in(screen.message_piece(kPieceMore, R"({"t":"pi)"));
  handshake(screen);
  frame_in(screen.message_piece(kPieceLast, R"({"t":"ping"})"));
  sent();
  EXPECT_EQ(channel_messages(screen), (std::vector<Value>{kPong, kGreeting}));
}

// A message whose compact text has exactly `size` bytes.
Value message_of_size(std::size_t size) {
  const std::size_t overhead = std::string(R"({"d":"","t":"x"})").size();
  return object({{"t", "x"}, {"d", std::string(size - overhead, 'a')}});
}

TEST_F(Channel, TheHostCutsItsMessagesIntoPieces) {
  struct Case {
    std::size_t text_size;
    std::vector<std::pair<std::uint8_t, std::size_t>> pieces;  // kind, text bytes
  };
  const Case cases[] = {{196'608, {{0, 196'608}}},
                        {196'609, {{1, 196'608}, {0, 1}}},
                        {3 * 196'608 + 5, {{1, 196'608}, {1, 196'608}, {1, 196'608}, {0, 5}}}};
  for (const auto& c : cases) {
    send_channel_message(*host, *connection(), message_of_size(c.text_size));
    auto frames = sent_frames();
    ASSERT_EQ(frames.size(), c.pieces.size()) << c.text_size;
    std::string text;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frame_connection_id(frames[i]), 7u);
      auto plain = screen.open(frames[i], host_frames_seen++);
      ASSERT_TRUE(plain.has_value()) << "consecutive counters";
      EXPECT_EQ((*plain)[0], c.pieces[i].first);
      EXPECT_EQ(plain->size() - 1, c.pieces[i].second);
      text.append(plain->begin() + 1, plain->end());
    }
    EXPECT_EQ(*common::json::read(text), message_of_size(c.text_size));
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kLargeMessage = std::size_t{16} << 20;  // the sanitizer build runs unoptimised
#else
constexpr std::size_t kLargeMessage = std::size_t{64} << 20;
#endif

// A message as large as a screen accepts, with escapes across the pieces' edges, comes
// out in full pieces with consecutive counters, and its pieces joined are its text.
TEST_F(Channel, ALargeMessageArrivesWholeAndInOrder) {
  // Numbered lines (so that no two pieces read alike), each with a quotation mark and a
  // line feed to escape.
  const std::string filler(100, '-');
  std::string raw, escaped = R"({"d":")";
  for (std::size_t line = 0; escaped.size() < kLargeMessage - 256; ++line) {
    auto number = std::to_string(line);
    raw.append(number).append(filler).append("\"\n");
    escaped.append(number).append(filler).append(R"(\"\n)");
  }
  escaped += R"(","t":"x"})";
  send_channel_message(*host, *connection(), object({{"t", "x"}, {"d", std::move(raw)}}));

  auto frames = sent_frames();
  ASSERT_EQ(frames.size(), (escaped.size() + kPieceMax - 1) / kPieceMax);
  std::string text;
  text.reserve(escaped.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto plain = screen.open(frames[i], host_frames_seen++);
    ASSERT_TRUE(plain.has_value()) << "frame " << i;
    bool last = i + 1 == frames.size();
    ASSERT_EQ((*plain)[0], last ? kPieceLast : kPieceMore) << "frame " << i;
    if (!last) {
      ASSERT_EQ(plain->size() - 1, kPieceMax) << "frame " << i;
    }
    text.append(plain->begin() + 1, plain->end());
  }
  EXPECT_TRUE(text == escaped) << "the pieces joined are not the message's text";
}

TEST_F(Channel, StreamDataGoesInFramesOfItsOwn) {
  for (std::size_t size : {std::size_t{0}, std::size_t{196'609}}) {
    Bytes data(size, 0x5A);
    send_stream_data(*host, *connection(), 0x01020304, data);
    auto frames = sent_frames();
    ASSERT_EQ(frames.size(), size == 0 ? 1u : 2u);
    Bytes received;
    for (auto& frame : frames) {
      auto plain = screen.open(frame, host_frames_seen++);
      ASSERT_TRUE(plain.has_value());
      ASSERT_GE(plain->size(), 5u);
      EXPECT_EQ(Bytes(plain->begin(), plain->begin() + 5), (Bytes{2, 1, 2, 3, 4}));
      received.insert(received.end(), plain->begin() + 5, plain->end());
    }
    EXPECT_EQ(received, data);
  }
}

TEST_F(Channel, NothingIsSentWithoutKeysOrRelay) {
  ScreenSide waiting{"tab", 9};
  open(waiting);
  send_channel_message(*host, *connection(9), kPong);
  send_stream_data(*host, *connection(9), 1, Bytes{1});
  EXPECT_TRUE(sent_frames().empty());
  host->with_link([](RelayLink& link) { link.writer.reset(); });
  send_channel_message(*host, *connection(), kPong);
  EXPECT_EQ(connection()->keys->send_counter, 0u);
}

TEST_F(Channel, ConcurrentSendersNeverShareACounterOrInterleaveAMessage) {
  constexpr int kThreads = 4, kMessages = 25;
  std::vector<std::thread> senders;
  auto c = connection();
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kMessages; ++i) {
        auto message = message_of_size(196'608 + 1 + static_cast<std::size_t>(t * 1000 + i));
        message["t"] = std::to_string(t);
        send_channel_message(*host, *c, message);
      }
    });
  }
  for (auto& sender : senders) sender.join();
  auto messages = channel_messages(screen);  // opens each frame with the next counter
  ASSERT_EQ(messages.size(), std::size_t{kThreads * kMessages});
  for (const auto& m : messages) EXPECT_EQ(m.size(), 2u);
}

TEST_F(Channel, AnOpenThatReplacesAConnectionEndsItsChannel) {
  auto [to_app, app_side] =
      asyncrt::counted_channel<StreamMessage>(asyncrt::make_budget(std::size_t{1} << 20), stream_message_bytes);
  auto old = connection();
  {
    std::lock_guard lock(old->streams_mutex);
    old->streams.emplace(3, StreamSlot{1, to_app});
  }
  open(screen);
  EXPECT_FALSE(old->has_keys());
  EXPECT_NE(connection(), old);
  auto end = app_side.try_recv();
  ASSERT_TRUE(end.has_value());
  auto close = std::get<StreamMessage::Close>(end->value.value);
  EXPECT_EQ(close.code, 1001);
  EXPECT_EQ(close.reason, "replaced");
  auto entry = recent_log_entries(*host, 1)[0];
  EXPECT_EQ(entry.outcome, "closed");
  EXPECT_NE(entry.disconnected_at, std::nullopt);
  frame_in(screen.message_piece(kPieceLast, R"({"t":"ping"})"));  // the new connection has no keys yet
  EXPECT_TRUE(sent().empty());
}

// What the relay link carries next, in order: an op by its "op", a frame as "frame N"
// for connection N; and the room the link's queue counts (the test takes items without
// giving any back, as the writer would once it has sent them).
struct LinkQueue {
  std::vector<std::string> items;
  std::vector<Value> ops;
  std::size_t counted = 0;
};

class ChannelEnd : public Channel {
 protected:
  LinkQueue queued() {
    LinkQueue out;
    while (auto item = outgoing->try_recv()) {
      if (auto* text = std::get_if<SocketMessage::Text>(&item->value)) {
        out.ops.push_back(*common::json::read(text->text));
        out.items.push_back(out.ops.back().at("op").get<std::string>());
      } else if (auto* binary = std::get_if<SocketMessage::Binary>(&item->value)) {
        out.items.push_back("frame " + std::to_string(*frame_connection_id(binary->bytes)));
      }
    }
    out.counted = host->with_link([](RelayLink& link) { return link.writer->queued_bytes(); });
    return out;
  }
  std::size_t counted_now() {
    return host->with_link([](RelayLink& link) { return link.writer->queued_bytes(); });
  }
  std::size_t text_bytes(const std::vector<Value>& ops) {
    std::size_t bytes = 0;
    for (const auto& op : ops) bytes += common::json::write(op).size();
    return bytes;
  }
};

// The old keys' frames would reach the screen behind "hs2", which goes first, and could
// not be opened there.
TEST_F(ChannelEnd, ANewKeyAgreementDropsTheFramesOfTheOldKeysAndHs2LeavesFirst) {
  auto before = counted_now();
  send_channel_message(*host, *connection(), message_of_size(2 * kPieceMax));
  relay(screen.hs1());
  auto link = queued();
  ASSERT_EQ(link.items, std::vector<std::string>{"hs2"});
  EXPECT_EQ(link.counted, before + text_bytes(link.ops)) << "the dropped frames still count";

  screen.finish(link.ops[0], host->key.public_key(), registered_host_id(*host).value_or(""));
  host_frames_seen = 0;
  ping();
  EXPECT_EQ(channel_messages(screen), (std::vector<Value>{kPong, kGreeting}));
}

TEST_F(ChannelEnd, AChannelThatEndsTakesItsQueuedFramesWithIt) {
  struct Case {
    std::string how;
    std::function<void(ScreenSide&)> end;
    std::vector<std::string> ops;
  };
  const std::vector<Case> cases{
      {"the relay closes it", [this](ScreenSide& s) { close(s); }, {}},
      {"a new connection takes its cid", [this](ScreenSide& s) { open(s); }, {}},
      {"a frame that fails", [this](ScreenSide& s) { frame_in(s.frame_at(99, Bytes{0})); }, {"kick"}},
  };
  ScreenSide bystander{"other", 20};
  pair(bystander);
  handshake(bystander);
  std::uint32_t cid = 30;
  for (const auto& c : cases) {
    ScreenSide ending{"ending-" + std::to_string(cid), cid};
    pair(ending);
    handshake(ending);
    queued();
    auto before = counted_now();
    send_channel_message(*host, *connection(ending.cid), message_of_size(2 * kPieceMax));
    send_channel_message(*host, *connection(bystander.cid), message_of_size(20));
    c.end(ending);
    auto link = queued();
    std::vector<std::string> expected(c.ops);
    expected.push_back("frame 20");
    EXPECT_EQ(link.items, expected) << c.how;
    std::size_t bystander_frame = 4 + 8 + 1 + 20 + 16;
    EXPECT_EQ(link.counted, before + text_bytes(link.ops) + bystander_frame) << c.how;
    ++cid;
  }
}

}  // namespace
}  // namespace relaykit
