// The relay link on loopback against the fake relay in echo mode. Echo: text messages
// per second, host to relay and back, through relaykit's transport (its queues, reader
// and writer tasks) and through a bare Beast client on the same fake; "ratio" is
// relaykit's rate over Beast's (aim: at least 0.9); the alternating run takes a batch of
// each in turn and is the figure to trust on a busy machine. Reconnect: time from a relay drop to
// the next "ready" with the 1 s back-off; "over_wait_ms" is what exceeds the wait (aim:
// at most 50 ms).
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstdlib>

#include "../../relaykit/src/ws/tests/fake_relay_process.h"
#include "asyncrt/timer.h"
#include "host/host.h"
#include "ws/http_client.h"
#include "ws/relay_socket.h"

namespace relaykit {
namespace {

using namespace std::chrono_literals;
using common::json::Value;
constexpr int kWindow = 32;  // messages in flight
const std::string kMessage = R"({"op":"echo","n":12345,"pad":"0123456789abcdef0123456789abcdef"})";

struct EchoRelay {
  testing::FakeRelayProcess relay{{"--echo", "on"}};
  std::string socket_url;
  EchoRelay() {
    asyncrt::Runtime rt(1);
    HttpClient client(5s);
    auto answer = rt.block_on(
        client.send({"POST", relay.url + "/hosts", {{"Authorization", "Bearer t"}}, R"({"pk":"p","secret":"s"})"}));
    if (!answer || answer->status != 200) std::abort();
    socket_url = "ws" + relay.url.substr(4) + "/hosts/h1/connect?role=host";
  }
};

double g_relaykit_rate = 0;
double g_beast_rate = 0;

// Messages per second over the timed loop.
struct RateClock {
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  double rate(std::int64_t messages) const {
    return static_cast<double>(messages) /
           std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
};

asyncrt::Task<void> echo_rounds(RelaySocket& socket, std::int64_t messages) {
  std::int64_t sent = 0;
  std::int64_t received = 0;
  while (received < messages) {
    while (sent < messages && sent - received < kWindow) {
      (void)socket.outgoing.send(SocketMessage{SocketMessage::Text{kMessage}});
      ++sent;
    }
    auto item = co_await socket.incoming.recv();
    if (!item) std::abort();
    ++received;
  }
}

// relaykit's socket on the fake, past its "ready".
RelaySocket connect_relaykit(asyncrt::Runtime& rt, const EchoRelay& echo) {
  auto socket =
      *rt.block_on([](std::string url) -> asyncrt::Task<std::optional<std::expected<RelaySocket, SocketError>>> {
        std::vector<HttpHeader> headers{{"X-Remote-Host-Secret", "s"}};
        std::vector<std::string> protocols{"lumareth.v1", "ticket.t"};
        co_return co_await connect_relay_socket(std::move(url), std::move(headers), std::move(protocols));
      }(echo.socket_url));
  if (!socket) std::abort();
  (void)rt.block_on(socket->incoming.recv());  // ready
  return std::move(*socket);
}

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// A bare Beast client on the fake, past its "ready".
struct BareClient {
  boost::asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;

  explicit BareClient(const EchoRelay& echo) {
    tcp::resolver resolver(io);
    boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", echo.relay.port));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set("X-Remote-Host-Secret", "s");
      request.set(beast::http::field::sec_websocket_protocol, "lumareth.v1, ticket.t");
    }));
    ws.handshake("127.0.0.1:" + echo.relay.port, "/hosts/h1/connect?role=host");
    ws.read(buffer);  // ready
    ws.text(true);
  }

  void echo_rounds(std::int64_t messages) {
    std::int64_t sent = 0;
    std::int64_t received = 0;
    while (received < messages) {
      while (sent < messages && sent - received < kWindow) {
        ws.write(boost::asio::buffer(kMessage));
        ++sent;
      }
      buffer.clear();
      ws.read(buffer);
      ++received;
    }
  }
};

void BM_RelaykitEcho(benchmark::State& state) {
  EchoRelay echo;
  asyncrt::Runtime rt(2);
  auto socket = connect_relaykit(rt, echo);
  const std::int64_t batch = 2000;
  RateClock clock;
  for (auto _ : state) rt.block_on(echo_rounds(socket, batch));
  g_relaykit_rate = clock.rate(state.iterations() * batch);
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["msgs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * batch), benchmark::Counter::kIsRate);
}

void BM_BareBeastEcho(benchmark::State& state) {
  EchoRelay echo;
  BareClient client(echo);
  const std::int64_t batch = 2000;
  RateClock clock;
  for (auto _ : state) client.echo_rounds(batch);
  g_beast_rate = clock.rate(state.iterations() * batch);
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["msgs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * batch), benchmark::Counter::kIsRate);
}

// Both clients, each on a fake of its own, a batch of each in turn, so that a change of the
// machine's load hits both sides; "ratio" is relaykit's rate over Beast's.
void BM_AlternatingEcho(benchmark::State& state) {
  EchoRelay echo;        // relaykit's
  EchoRelay beast_echo;  // Beast's: one host connection per relay
  asyncrt::Runtime rt(2);
  auto socket = connect_relaykit(rt, echo);
  BareClient client(beast_echo);
  const std::int64_t batch = 2000;
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    RateClock relaykit_clock;
    rt.block_on(echo_rounds(socket, batch));
    ours += static_cast<double>(batch) / relaykit_clock.rate(batch);
    RateClock beast_clock;
    client.echo_rounds(batch);
    theirs += static_cast<double>(batch) / beast_clock.rate(batch);
  }
  auto messages = static_cast<double>(state.iterations() * batch);
  state.counters["relaykit_msgs_per_s"] = messages / ours;
  state.counters["beast_msgs_per_s"] = messages / theirs;
  state.counters["ratio"] = theirs / ours;
}

class FixedTicket : public TicketProvider {
 public:
  asyncrt::Task<TicketOutcome> ticket() override {
    co_return Ticket{"eyJhbGciOiJub25lIn0.eyJzdWIiOiJiZW5jaCJ9.c2ln"};  // {"sub":"bench"}
  }
};

class NoStore : public Store {
 public:
  std::expected<std::optional<HostState>, StoreError> load_state() override { return std::nullopt; }
  std::expected<void, StoreError> save_state(const HostState&) override { return {}; }
  std::expected<std::vector<LogEntry>, StoreError> load_log() override { return std::vector<LogEntry>{}; }
  std::expected<void, StoreError> save_log(const std::vector<LogEntry>&) override { return {}; }
};

void BM_DropToReady(benchmark::State& state) {
  testing::FakeRelayProcess relay;
  asyncrt::Runtime rt(2);
  HostConfig config;
  config.relay = relay.url;
  config.product = "lumareth";
  config.ticket = std::make_shared<FixedTicket>();
  config.store = std::make_shared<NoStore>();
  auto host = rt.block_on(
      [&]() -> asyncrt::Task<std::shared_ptr<Host>> { co_return *start_relay_host(config, rt.executor()); }());
  auto connected = [&](std::size_t from) {
    return relay.wait_for([](const Value& e) { return e.at("event") == "hostConnected"; }, 15s, from);
  };
  if (connected(0).is_null()) std::abort();
  double total_ms = 0;
  for (auto _ : state) {
    auto from = relay.events.size();
    auto started = std::chrono::steady_clock::now();
    relay.command({{"cmd", "drop"}});
    if (connected(from).is_null()) std::abort();
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  }
  auto mean = total_ms / static_cast<double>(state.iterations());
  state.counters["drop_to_ready_ms"] = mean;
  state.counters["over_wait_ms"] = mean - 1000.0;
  stop_host(*host);
}

BENCHMARK(BM_RelaykitEcho)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BareBeastEcho)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_AlternatingEcho)->Unit(benchmark::kMillisecond)->MinTime(4.0)->UseRealTime();
BENCHMARK(BM_DropToReady)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace relaykit

int main(int argc, char** argv) {
  setenv("NODE", RELAYKIT_BENCH_NODE, 0);
  setenv("FAKE_RELAY", RELAYKIT_BENCH_FAKE_RELAY, 0);
  setenv("NODE_PATH", RELAYKIT_BENCH_NODE_PATH, 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (relaykit::g_relaykit_rate > 0 && relaykit::g_beast_rate > 0) {
    std::printf("echo ratio relaykit/beast: %.3f (aim: at least 0.9)\n",
                relaykit::g_relaykit_rate / relaykit::g_beast_rate);
  }
  return 0;
}
