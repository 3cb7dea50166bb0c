// The relay WebSocket and the HTTP client against the fake relay (a Node program):
// messages both ways, the size limits, close frames, the connect failures, TLS.
#include "ws/relay_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>

#include "asyncrt/timer.h"
#include "fake_relay_process.h"
#include "slow_uplink.h"
#include "ws/http_client.h"

namespace relaykit {
namespace {

using namespace std::chrono_literals;
using common::json::Value;
using testing::FakeRelayProcess;
using testing::SlowUplink;

std::string tls_file(const std::string& name) { return std::string(std::getenv("TEST_TLS_DIR")) + "/" + name; }

// A TCP listener on the loopback that never accepts: the kernel completes each handshake
// into its backlog, and nothing ever answers (a wedged relay, a middlebox).
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "no listener";
    }
    port = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  unsigned port = 0;

 private:
  int fd_;
};

class RelaySocketTest : public ::testing::Test {
 protected:
  asyncrt::Runtime rt{2};

  // Registers host "h1" with secret "s" at the fake and returns its socket URL.
  std::string register_host(FakeRelayProcess& relay, const std::string& host = "127.0.0.1") {
    HttpClient client(5s);
    auto base = relay.url;
    base.replace(base.find("127.0.0.1"), 9, host);
    auto answer = rt.block_on(
        client.send({"POST", base + "/hosts", {{"Authorization", "Bearer t"}}, R"({"pk":"p","secret":"s"})"}));
    EXPECT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(answer->body, R"({"hostId":"h1"})");
    auto socket_base = base.starts_with("https") ? "wss" + base.substr(5) : "ws" + base.substr(4);
    return socket_base + "/hosts/h1/connect?role=host";
  }

  std::expected<RelaySocket, SocketError> connect(const std::string& url,
                                                  std::vector<HttpHeader> headers = {{"X-Remote-Host-Secret", "s"}},
                                                  std::vector<std::string> protocols = {"lumareth.v1", "ticket.t"},
                                                  RelaySocketLimits limits = {}) {
    // block_on needs a value it can default-construct.
    auto task = [](std::string url, std::vector<HttpHeader> headers, std::vector<std::string> protocols,
                   RelaySocketLimits limits) -> asyncrt::Task<std::optional<std::expected<RelaySocket, SocketError>>> {
      co_return co_await connect_relay_socket(std::move(url), std::move(headers), std::move(protocols), limits);
    };
    return *rt.block_on(task(url, std::move(headers), std::move(protocols), limits));
  }

  // A host socket with these limits, past the relay's "ready"; through the proxy on
  // `through_port` where one is given.
  std::optional<RelaySocket> connect_ready(FakeRelayProcess& relay, RelaySocketLimits limits,
                                           std::optional<unsigned> through_port = std::nullopt) {
    auto url = register_host(relay);
    if (through_port)
      url.replace(url.find(":" + relay.port), relay.port.size() + 1, ":" + std::to_string(*through_port));
    auto socket = connect(url, {{"X-Remote-Host-Secret", "s"}}, {"lumareth.v1", "ticket.t"}, limits);
    if (!socket) {
      ADD_FAILURE() << socket.error().text;
      return std::nullopt;
    }
    EXPECT_EQ(next_text(*socket), R"({"op":"ready"})");
    return std::move(*socket);
  }

  // Waits for the end of `incoming`; true when it ended without a Close item.
  bool ends_without_close(RelaySocket& socket, std::chrono::milliseconds limit = 15s) {
    auto ended = rt.block_on(asyncrt::with_timeout(
        [](RelaySocket& socket) -> asyncrt::Task<bool> {
          while (auto item = co_await socket.incoming.recv()) {
            if (std::holds_alternative<SocketMessage::Close>(item->value)) co_return false;
          }
          co_return true;
        }(socket),
        limit));
    return ended.value_or(false);
  }

  std::optional<SocketMessage> next(RelaySocket& socket) {
    auto item = rt.block_on(asyncrt::with_timeout(socket.incoming.recv(), 15s));
    EXPECT_TRUE(item.has_value()) << "nothing arrived";
    return item ? *item : std::nullopt;
  }

  std::string next_text(RelaySocket& socket) {
    auto item = next(socket);
    if (!item || !std::holds_alternative<SocketMessage::Text>(item->value)) {
      ADD_FAILURE() << "not a text message";
      return {};
    }
    return std::get<SocketMessage::Text>(item->value).text;
  }
};

TEST_F(RelaySocketTest, CarriesMessagesBothWaysAndAnswersPings) {
  FakeRelayProcess relay;
  auto socket = connect(register_host(relay));
  ASSERT_TRUE(socket.has_value()) << socket.error().text;
  EXPECT_EQ(next_text(*socket), R"({"op":"ready"})");
  auto upgrade = relay.wait_event("upgrade");
  EXPECT_EQ(upgrade["rawProtocols"], "lumareth.v1, ticket.t");
  EXPECT_EQ(upgrade["secret"], "s");

  ASSERT_TRUE(socket->outgoing.send(SocketMessage{SocketMessage::Text{"hello"}}));
  ASSERT_TRUE(socket->outgoing.send(SocketMessage{SocketMessage::Binary{{0, 0, 0, 7, 0xff}}}));
  EXPECT_EQ(relay.wait_event("hostText")["text"], "hello");
  EXPECT_EQ(relay.wait_event("hostBinary")["hex"], "00000007ff");

  relay.command({{"cmd", "ping"}, {"data", "are you there"}});
  EXPECT_EQ(relay.wait_event("pong")["data"], "are you there");
  relay.command({{"cmd", "send"}, {"text", ""}});
  relay.command({{"cmd", "sendBinary"}, {"hex", "0102"}});
  EXPECT_EQ(next_text(*socket), "");  // the ping put nothing on the queue
  auto binary = next(*socket);
  ASSERT_TRUE(binary && std::holds_alternative<SocketMessage::Binary>(binary->value));
  EXPECT_EQ(std::get<SocketMessage::Binary>(binary->value).bytes, (Bytes{1, 2}));

  relay.command({{"cmd", "close"}});  // a close frame without payload
  auto close = next(*socket);
  ASSERT_TRUE(close && std::holds_alternative<SocketMessage::Close>(close->value));
  EXPECT_EQ(std::get<SocketMessage::Close>(close->value).code, std::nullopt);
  EXPECT_EQ(std::get<SocketMessage::Close>(close->value).reason, "");
  EXPECT_EQ(rt.block_on(socket->incoming.recv()), std::nullopt);
}

// Bursts both ways, small messages among large ones: the writer hands small frames to the
// kernel together and the reader hands on several at a time, and still every message
// arrives whole and in order, with the relay's pings answered among them, and the host's
// account of what it holds comes back to nothing once it has dealt with them all.
TEST_F(RelaySocketTest, BurstsArriveWholeAndInOrderAmongPings) {
  FakeRelayProcess relay;
  RelaySocketLimits limits;
  limits.intake = asyncrt::make_budget(1 << 20);
  auto socket = connect_ready(relay, limits);
  ASSERT_TRUE(socket.has_value());
  limits.intake->release(limits.intake->held());  // the ready message
  relay.command({{"cmd", "set"}, {"echo", "on"}});
  std::vector<std::string> sent;
  for (int i = 0; i < 3000; ++i) {
    // Mostly small, now and then around the size up to which frames are gathered, and a
    // few larger than a frame is written in.
    std::size_t size = i % 97 == 0 ? 40000 + i : i % 31 == 0 ? 16370 + i % 29 : 1 + i % 200;
    auto text = std::to_string(i) + ":" + std::string(size, static_cast<char>('a' + i % 26));
    sent.push_back(text);
    ASSERT_TRUE(socket->outgoing.send(1, SocketMessage{SocketMessage::Text{text}}));
    if (i % 500 == 0) relay.command({{"cmd", "ping"}, {"data", std::to_string(i)}});
  }
  auto received = rt.block_on(asyncrt::with_timeout(
      [](RelaySocket& socket, asyncrt::Budget& intake, std::size_t count) -> asyncrt::Task<std::vector<std::string>> {
        std::vector<std::string> texts;
        while (texts.size() < count) {
          co_await socket.incoming.wait_ready();
          while (auto item = socket.incoming.try_recv()) {
            intake.release(payload_bytes(*item));
            auto* text = std::get_if<SocketMessage::Text>(&item->value);
            texts.push_back(text ? text->text : "(not a text)");
          }
          if (socket.incoming.is_finished()) break;
        }
        co_return texts;
      }(*socket, *limits.intake, sent.size()),
      30s));
  ASSERT_TRUE(received.has_value()) << "not all came back";
  ASSERT_EQ(received->size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ((*received)[i], sent[i]) << "message " << i;
  int pongs = 0;
  EXPECT_FALSE(relay.wait_for([&](const Value& e) { return e.at("event") == "pong" && ++pongs == 6; }).is_null());
  EXPECT_EQ(limits.intake->held(), 0u);
}

// A frame is held back only while something is queued behind it. When what was queued is
// dropped before the writer takes it, the held frame still goes out at once, not with
// whatever the host sends next. The moment of the drop sweeps across the writer's turn.
TEST_F(RelaySocketTest, AFrameHeldBackGoesOutWhenWhatFollowedItIsDropped) {
  FakeRelayProcess relay;
  auto socket = connect_ready(relay, {});  // pings only every ten seconds
  ASSERT_TRUE(socket.has_value());
  for (int i = 0; i < 1500; ++i) {
    auto from = relay.events.size();
    auto text = "kept " + std::to_string(i);
    ASSERT_TRUE(socket->outgoing.send(1, SocketMessage{SocketMessage::Text{text}}));
    ASSERT_TRUE(socket->outgoing.send(2, SocketMessage{SocketMessage::Text{"dropped"}}));
    auto drop_at = std::chrono::steady_clock::now() + std::chrono::nanoseconds(100 * (i % 500));
    while (std::chrono::steady_clock::now() < drop_at) {
    }
    socket->outgoing.drop(2);
    auto seen =
        relay.wait_for([&](const Value& e) { return e.at("event") == "hostText" && e.at("text") == text; }, 3s, from);
    ASSERT_FALSE(seen.is_null()) << "message " << i << " waited for the next one";
  }
}

TEST_F(RelaySocketTest, AcceptsMessagesUpTo16MiBAndEndsOnALargerOne) {
  FakeRelayProcess relay;
  auto socket = connect(register_host(relay));
  ASSERT_TRUE(socket.has_value());
  (void)next_text(*socket);
  relay.command({{"cmd", "sendSized"}, {"bytes", kRelayMessageMax}});
  EXPECT_EQ(next_text(*socket).size(), kRelayMessageMax);
  relay.command({{"cmd", "sendSized"}, {"bytes", kRelayMessageMax + 1}});
  auto item = rt.block_on(asyncrt::with_timeout(socket->incoming.recv(), 15s));
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(*item, std::nullopt) << "the queue ends without a Close item";
}

TEST_F(RelaySocketTest, ACloseItemIsSentAsItStandsAndEndsTheWriter) {
  struct Case {
    const char* name;
    std::optional<std::uint16_t> code;
    int seen_code;  // what the relay sees; 1005 for a frame without payload
    const char* seen_reason;
  };
  const Case cases[] = {{"code and reason", 1000, 1000, "stopping"}, {"no code", std::nullopt, 1005, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelayProcess relay;
    auto socket = connect(register_host(relay));
    ASSERT_TRUE(socket.has_value());
    ASSERT_TRUE(socket->outgoing.send(SocketMessage{SocketMessage::Close{"stopping", c.code}}));
    (void)socket->outgoing.send(SocketMessage{SocketMessage::Text{"after the close"}});
    auto closed = relay.wait_event("hostClose");
    EXPECT_EQ(closed["code"], c.seen_code);
    EXPECT_EQ(closed["reason"], c.seen_reason);
    relay.drain(100ms);
    for (const auto& e : relay.events) EXPECT_NE(e.at("event"), "hostText");
  }
  FakeRelayProcess relay;
  auto socket = connect(register_host(relay));
  ASSERT_TRUE(socket.has_value());
  socket->outgoing.reset();  // every sender gone: a close frame without payload
  EXPECT_EQ(relay.wait_event("hostClose")["code"], 1005);
  EXPECT_TRUE(rt.block_on(asyncrt::with_timeout(
      [&]() -> asyncrt::Task<void> {
        while (open_relay_socket_count() != 0) co_await asyncrt::sleep_for(5ms);
      }(),
      15s)));
}

TEST_F(RelaySocketTest, ConnectFailuresSayWhy) {
  FakeRelayProcess relay;
  auto url = register_host(relay);
  struct Case {
    const char* name;
    std::string url;
    std::vector<HttpHeader> headers;
    std::vector<std::string> protocols;
    const char* fake_switch;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"wrong secret",
       url,
       {{"X-Remote-Host-Secret", "other"}},
       {"lumareth.v1", "ticket.t"},
       nullptr,
       "Unexpected server response: 401"},
      {"no subprotocol chosen",
       url,
       {{"X-Remote-Host-Secret", "s"}},
       {"lumareth.v1", "ticket.t"},
       "no-protocol",
       "server sent no subprotocol"},
      {"a subprotocol not offered",
       url,
       {{"X-Remote-Host-Secret", "s"}},
       {"lumareth.v1", "ticket.t"},
       "other-protocol",
       "server sent an invalid subprotocol"},
      {"header name", url, {{"Bad Name", "s"}}, {}, nullptr, "invalid HTTP header name"},
      {"header value", url, {{"X-Remote-Host-Secret", "s\r\nX-Evil: 1"}}, {}, nullptr, "failed to parse header value"},
      {"subprotocol value", url, {}, {"lumareth.v1", "ticket.a\nb"}, nullptr, "failed to parse header value"},
      {"scheme", "http" + url.substr(2), {}, {}, nullptr, "unsupported URL scheme: http"},
      {"no host", "ws:///hosts/h1", {}, {}, nullptr, "URL has no host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay.command({{"cmd", "set"}, {"upgrade", c.fake_switch ? c.fake_switch : "ok"}});
    auto before = open_relay_socket_count();
    auto socket = connect(c.url, c.headers, c.protocols);
    ASSERT_FALSE(socket.has_value());
    EXPECT_EQ(socket.error().text, c.error);
    EXPECT_EQ(socket.error().status, c.error.starts_with("Unexpected") ? std::optional(401u) : std::nullopt);
    EXPECT_LE(open_relay_socket_count(), before);
  }
  auto refused = connect("ws://127.0.0.1:1/hosts/h1/connect?role=host");
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().text.empty());
}

TEST_F(RelaySocketTest, WssTrustsOnlyTheBuiltInRootsAndChecksTheName) {
  struct Case {
    const char* certificate;
    const char* host;
    bool connects;
  };
  const Case cases[] = {{"server", "127.0.0.1", true},
                        {"server", "localhost", true},
                        {"wrong-host", "127.0.0.1", false},
                        {"stranger", "127.0.0.1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.certificate) + " at " + c.host);
    FakeRelayProcess relay(
        {"--tls", tls_file(std::string(c.certificate) + ".pem"), tls_file(std::string(c.certificate) + ".key")});
    HttpClient client(5s);
    auto base = relay.url;
    base.replace(base.find("127.0.0.1"), 9, c.host);
    auto answer = rt.block_on(
        client.send({"POST", base + "/hosts", {{"Authorization", "Bearer t"}}, R"({"pk":"p","secret":"s"})"}));
    ASSERT_EQ(answer.has_value(), c.connects) << (answer ? "" : answer.error());
    if (!c.connects) {
      EXPECT_NE(answer.error().find("certificate verify failed"), std::string::npos) << answer.error();
      continue;
    }
    auto socket = connect("wss" + base.substr(5) + "/hosts/h1/connect?role=host");
    ASSERT_TRUE(socket.has_value()) << socket.error().text;
    EXPECT_EQ(next_text(*socket), R"({"op":"ready"})");
  }
}

TEST_F(RelaySocketTest, TheHttpClientBoundsTheWholeRequest) {
  FakeRelayProcess relay({"--register", "timeout"});
  HttpClient client(200ms);
  auto started = std::chrono::steady_clock::now();
  auto answer = rt.block_on(client.send({"POST", relay.url + "/hosts", {}, "{}"}));
  ASSERT_FALSE(answer.has_value());
  EXPECT_NE(answer.error().find("timeout"), std::string::npos) << answer.error();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
}

TEST_F(RelaySocketTest, TheWholeConnectIsBoundedAgainstAListenerThatNeverAnswers) {
  SilentListener listener;
  const std::pair<const char*, const char*> cases[] = {{"ws", "the upgrade"}, {"wss", "the TLS handshake"}};
  for (auto [scheme, waits_in] : cases) {
    SCOPED_TRACE(waits_in);
    RelaySocketLimits limits;
    limits.connect = 300ms;
    auto before = open_relay_socket_count();
    auto started = std::chrono::steady_clock::now();
    auto url = std::string(scheme) + "://127.0.0.1:" + std::to_string(listener.port) + "/hosts/h1/connect?role=host";
    auto socket = connect(url, {}, {"lumareth.v1"}, limits);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(socket.has_value());
    EXPECT_NE(socket.error().text.find("timeout"), std::string::npos) << socket.error().text;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 10s);
    EXPECT_LE(open_relay_socket_count(), before);
  }
}

TEST_F(RelaySocketTest, AQuietRelayIsPingedAndStaysConnected) {
  FakeRelayProcess relay;
  RelaySocketLimits limits;
  limits.liveness = 400ms;
  auto socket = connect_ready(relay, limits);
  ASSERT_TRUE(socket.has_value());
  // Three pings take longer than the limit twice over; the relay's pongs keep the link.
  int pings = 0;
  auto third = relay.wait_for([&](const Value& e) { return e.at("event") == "hostPing" && ++pings == 3; });
  EXPECT_FALSE(third.is_null()) << "the host did not ping";
  EXPECT_FALSE(socket->incoming.is_finished());
}

TEST_F(RelaySocketTest, ARelayThatFallsSilentIsLeftWithinTheLimit) {
  FakeRelayProcess relay;
  RelaySocketLimits limits;
  limits.liveness = 400ms;
  auto socket = connect_ready(relay, limits);
  ASSERT_TRUE(socket.has_value());
  relay.command({{"cmd", "freeze"}});
  auto frozen = std::chrono::steady_clock::now();
  EXPECT_TRUE(ends_without_close(*socket));
  EXPECT_GE(std::chrono::steady_clock::now() - frozen, 200ms);
}

// The relay goes on sending but reads nothing: the writer's message cannot go out, and the
// senders that wait for room never hold more than the limit and one message.
TEST_F(RelaySocketTest, ARelayThatStopsReadingIsLeftAndTheQueueStaysBounded) {
  FakeRelayProcess relay;
  RelaySocketLimits limits;
  limits.liveness = 500ms;
  limits.outgoing_bytes = 1 << 20;
  auto socket = connect_ready(relay, limits);
  ASSERT_TRUE(socket.has_value());
  relay.command({{"cmd", "stopReading"}, {"chatterMs", 50}});
  constexpr std::size_t kMessage = 256 << 10;
  auto most_queued = rt.block_on(asyncrt::with_timeout(
      [](RelayWriter writer) -> asyncrt::Task<std::size_t> {
        std::size_t most = 0;
        while (auto room = co_await writer.room_for(kMessage)) {
          if (!writer.send(SocketMessage{SocketMessage::Binary{Bytes(kMessage, 7)}})) break;
          most = std::max(most, writer.queued_bytes());
        }
        co_return most;
      }(socket->outgoing),
      30s));
  ASSERT_TRUE(most_queued.has_value()) << "the writer never gave up";
  EXPECT_LE(*most_queued, limits.outgoing_bytes + kMessage);
  EXPECT_TRUE(ends_without_close(*socket)) << "chatter went on arriving, the end is the writer's";
}

// The host holds what it was given up to its limit: nothing more is handed on, for as
// long as that lasts, and the pause is not taken for a relay fallen silent. What the relay
// sent meanwhile comes in, in order, once the host has let go.
TEST_F(RelaySocketTest, NothingMoreIsHandedOnWhileTheHostHoldsItsLimit) {
  FakeRelayProcess relay;
  RelaySocketLimits limits;
  limits.liveness = 300ms;
  limits.intake = asyncrt::make_budget(100);
  auto socket = connect_ready(relay, limits);
  ASSERT_TRUE(socket.has_value());
  relay.command({{"cmd", "sendSized"}, {"bytes", 200}});
  EXPECT_EQ(next_text(*socket).size(), 200u);
  auto held = limits.intake->held();
  EXPECT_GE(held, 214u) << "the ready message and this one are held";
  for (auto text : {"later", "and later"}) relay.command({{"cmd", "send"}, {"text", text}});
  // Nothing can show that nothing is handed on but time: three liveness limits go by.
  rt.block_on(asyncrt::sleep_for(3 * limits.liveness));
  EXPECT_FALSE(socket->incoming.try_recv().has_value());
  EXPECT_FALSE(socket->incoming.is_finished());
  limits.intake->release(held);
  EXPECT_EQ(next_text(*socket), "later");
  EXPECT_EQ(next_text(*socket), "and later");
}

// A relay that stops reading ends the connection even while the host holds all it may:
// the reader waiting for the host reads again and passes the end on.
TEST_F(RelaySocketTest, AReaderHeldBackStillSeesTheConnectionEnd) {
  FakeRelayProcess relay;
  RelaySocketLimits limits;
  limits.liveness = 500ms;
  limits.outgoing_bytes = 1 << 20;
  limits.intake = asyncrt::make_budget(1);
  auto socket = connect_ready(relay, limits);
  ASSERT_TRUE(socket.has_value());
  relay.command({{"cmd", "stopReading"}});
  rt.spawn([](RelayWriter writer) -> asyncrt::Task<void> {
    constexpr std::size_t kMessage = 256 << 10;
    while (auto room = co_await writer.room_for(kMessage)) {
      if (!writer.send(SocketMessage{SocketMessage::Binary{Bytes(kMessage, 7)}})) break;
    }
  }(socket->outgoing));
  EXPECT_TRUE(ends_without_close(*socket));
}

// A hung relay whose kernel still takes what comes: the host's frames trickle out over a
// slow uplink and are acknowledged all along, but the relay answers no ping.
// Acknowledgements show its kernel alive, not the relay, so the link ends within about
// the limit.
TEST_F(RelaySocketTest, AHungRelayIsLeftWhileTheHostsFramesTrickleOut) {
  FakeRelayProcess relay;
  SlowUplink uplink(static_cast<unsigned>(std::stoul(relay.port)), 256 << 10);
  ASSERT_NE(uplink.port, 0u);
  RelaySocketLimits limits;
  limits.liveness = 1s;
  auto socket = connect_ready(relay, limits, uplink.port);
  ASSERT_TRUE(socket.has_value());
  uplink.swallow();
  auto hung = std::chrono::steady_clock::now();
  rt.spawn([](RelayWriter writer) -> asyncrt::Task<void> {
    // A burst the uplink's buffers do not take at once, then twice the uplink's rate, so
    // that bytes always wait for their acknowledgement.
    (void)writer.send(1, SocketMessage{SocketMessage::Binary{Bytes(1 << 20, 1)}});
    for (int i = 0; i < 2000 && writer.send(1, SocketMessage{SocketMessage::Binary{Bytes(10 << 10, 1)}}); ++i) {
      co_await asyncrt::sleep_for(20ms);
    }
  }(socket->outgoing));
  EXPECT_TRUE(ends_without_close(*socket, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - hung, 3 * limits.liveness);
}

// While the host holds all it may, the reader still hears the relay: its pings are
// answered, and its close ends the connection at once; what it sent before, which the
// host had no room for, goes with the link.
TEST_F(RelaySocketTest, AReaderHeldBackAnswersPingsAndSeesTheClose) {
  FakeRelayProcess relay;
  RelaySocketLimits limits;
  limits.liveness = 20s;
  limits.intake = asyncrt::make_budget(100);
  auto socket = connect_ready(relay, limits);
  ASSERT_TRUE(socket.has_value());
  relay.command({{"cmd", "sendSized"}, {"bytes", 200}});
  EXPECT_EQ(next_text(*socket).size(), 200u);
  relay.command({{"cmd", "send"}, {"text", "parked"}});
  auto from = relay.events.size();
  relay.command({{"cmd", "ping"}, {"data", "still there?"}});
  auto pong = relay.wait_for([](const Value& e) { return e.at("event") == "pong"; }, 5s, from);
  EXPECT_EQ(pong["data"], "still there?");
  EXPECT_FALSE(socket->incoming.try_recv().has_value()) << "nothing more is handed on while the host holds its limit";
  relay.command({{"cmd", "close"}, {"code", 4000}, {"reason", "bye"}});
  auto close = next(*socket);
  ASSERT_TRUE(close && std::holds_alternative<SocketMessage::Close>(close->value));
  EXPECT_EQ(std::get<SocketMessage::Close>(close->value).code, 4000);
}

// An uplink that drains slowly but steadily: a message takes twice the liveness limit to
// go out, the relay sends nothing meanwhile, and a ping could only follow the message. The
// relay's TCP acknowledging it keeps the link; once the relay takes nothing more, the
// link ends within about the limit.
TEST_F(RelaySocketTest, ASlowUplinkIsKeptWhileItDrainsAndLeftOnceItStops) {
  FakeRelayProcess relay;
  SlowUplink uplink(static_cast<unsigned>(std::stoul(relay.port)), 256 << 10);
  ASSERT_NE(uplink.port, 0u);
  RelaySocketLimits limits;
  limits.liveness = 2s;
  auto socket = connect_ready(relay, limits, uplink.port);
  ASSERT_TRUE(socket.has_value());

  constexpr std::size_t kMessage = 1 << 20;  // four seconds at the uplink's rate
  ASSERT_TRUE(socket->outgoing.send(SocketMessage{SocketMessage::Binary{Bytes(kMessage, 0xab)}}));
  ASSERT_TRUE(socket->outgoing.send(SocketMessage{SocketMessage::Text{"after"}}));
  auto after =
      relay.wait_for([](const Value& e) { return e.at("event") == "hostText" || e.at("event") == "hostGone"; }, 120s);
  ASSERT_EQ(after["event"], "hostText");
  EXPECT_EQ(after["text"], "after");
  EXPECT_EQ(relay.wait_event("hostBinary")["length"], kMessage);
  EXPECT_FALSE(socket->incoming.is_finished()) << "the link was left while it drained";

  uplink.stop_reading();
  auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(socket->outgoing.send(SocketMessage{SocketMessage::Binary{Bytes(kMessage, 0xcd)}}));
  EXPECT_TRUE(ends_without_close(*socket, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5 * limits.liveness);
}

// Run by tests/peers/silent-dns, where a lookup of any name outside /etc/hosts hangs
// for longer than this test waits.
TEST(HttpClientTest, TheTimeLimitCoversTheNameLookup) {
  if (!std::getenv("SILENT_DNS")) GTEST_SKIP() << "needs the silent name server (tests/peers/silent-dns)";
  asyncrt::Runtime rt{2};
  HttpClient client(300ms);
  auto started = std::chrono::steady_clock::now();
  auto answer = rt.block_on(client.send({"POST", "http://relay.lumareth.test/hosts", {}, "{}"}));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "the name lookup timed out");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
}

TEST(SilentNameServerTest, TheSocketConnectLimitCoversTheNameLookup) {
  if (!std::getenv("SILENT_DNS")) GTEST_SKIP() << "needs the silent name server (tests/peers/silent-dns)";
  asyncrt::Runtime rt{2};
  RelaySocketLimits limits;
  limits.connect = 300ms;
  auto started = std::chrono::steady_clock::now();
  auto socket = *rt.block_on(
      [](RelaySocketLimits limits) -> asyncrt::Task<std::optional<std::expected<RelaySocket, SocketError>>> {
        co_return co_await connect_relay_socket("ws://relay.lumareth.test/hosts/h1/connect?role=host", {}, {}, limits);
      }(limits));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(socket.has_value());
  EXPECT_EQ(socket.error().text, "the name lookup timed out");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
}

// Asio looks names up one at a time on one thread per context: the ticket request to the
// loopback service must not wait there behind a lookup of the relay's name.
TEST(SilentNameServerTest, AnAddressLiteralDoesNotWaitBehindANameLookup) {
  if (!std::getenv("SILENT_DNS")) GTEST_SKIP() << "needs the silent name server (tests/peers/silent-dns)";
  FakeRelayProcess service;
  asyncrt::Runtime rt{2};
  std::atomic<bool> lookup_over{false};
  boost::asio::ip::tcp::resolver resolver(rt.executor());
  resolver.async_resolve("relay.lumareth.test", "443",
                         [&](const boost::system::error_code&, const auto&) { lookup_over = true; });
  HttpClient client(20s);
  auto answer = rt.block_on(
      client.send({"POST", service.url + "/hosts", {{"Authorization", "Bearer t"}}, R"({"pk":"p","secret":"s"})"}));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->status, 200u);
  EXPECT_FALSE(lookup_over) << "the request waited for the lookup";
  resolver.cancel();
}

}  // namespace
}  // namespace relaykit
