// The relay link on loopback against an echo relay. Echo: text messages per second, host
// to relay and back, through relaykit's transport (its queues, reader and writer tasks)
// and through a bare Beast client, each on a connection of its own to a small C++ echo
// relay in a child process (a Node relay would take most of the time and so hide what
// the host spends). A batch of each runs in turn, the order swapping every round, so that
// a change of the machine's load hits both; the figures are medians of the batches,
// "ratio" the median of the rounds' ratios of relaykit's rate over Beast's (aim: at least
// 0.9), "*_cpu_us" the client process's CPU time per message (the relay's is its own
// process's) and "cpu_ratio" the median of the rounds' ratios of relaykit's CPU over
// Beast's (aim: at most 1.5). relaykit's rounds are driven from the runtime's lane, where
// the relay client serves its connection, and run as the shell runs them: its heap
// settings, a runtime with a worker per processor, the connection's product limits (the
// link's 16 MiB account for what was read, charged by the reader and given back once each
// message is dealt with), and a consumer that takes whatever the reader has handed on at
// each wake, as the relay client does. For context, a third batch in each round drives
// the same bare client from one coroutine on relaykit's runtime, with no queues: what the
// runtime's hand-offs between threads cost without relaykit ("bare_async"). Reconnect
// (against the fake relay, which can drop the host): time from a relay drop to the next
// "ready" with the 1 s back-off; "over_wait_ms" is what exceeds the wait (aim: at most 50
// ms).
#include <benchmark/benchmark.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "../../relaykit/src/ws/tests/fake_relay_process.h"
#include "../alternating.h"
#include "asyncrt/lane.h"
#include "asyncrt/no_throw.h"
#include "asyncrt/timer.h"
#include "common/heap_settings.h"
#include "host/host.h"
#include "host/link_load.h"
#include "ws/relay_socket.h"

namespace relaykit {
namespace {

using namespace std::chrono_literals;
using common::json::Value;
constexpr int kWindow = 32;  // messages in flight
const std::string kMessage = R"({"op":"echo","n":12345,"pad":"0123456789abcdef0123456789abcdef"})";

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// The echo relay: each host connection is upgraded with the first subprotocol, greeted
// with "ready", and every message it sends comes back as it went. A thread per
// connection, blocking calls: the least a relay can spend.
void serve_echo(tcp::socket socket) {
  boost::system::error_code error;
  socket.set_option(tcp::no_delay(true), error);
  websocket::stream<tcp::socket> ws(std::move(socket));
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
    response.set(beast::http::field::sec_websocket_protocol, "lumareth.v1");
  }));
  ws.read_message_max(kRelayMessageMax);
  ws.accept(error);
  if (error) return;
  ws.text(true);
  ws.write(asio::buffer(std::string_view(R"({"op":"ready"})")), error);
  beast::flat_buffer buffer;
  while (!error) {
    ws.read(buffer, error);
    if (error) break;
    ws.text(ws.got_text());
    ws.write(buffer.data(), error);
    buffer.clear();
  }
}

// The relay's port: it runs in a child process, forked before this one starts any
// thread, which ends with its parent.
int g_echo_port = 0;

void start_echo_relay() {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  auto child = fork();
  if (child < 0) std::abort();
  if (child > 0) {
    close(fds[1]);
    if (read(fds[0], &g_echo_port, sizeof g_echo_port) != sizeof g_echo_port) std::abort();
    close(fds[0]);
    return;
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  close(fds[0]);
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int port = acceptor.local_endpoint().port();
  if (write(fds[1], &port, sizeof port) != sizeof port) _exit(1);
  close(fds[1]);
  for (;;) {
    boost::system::error_code error;
    tcp::socket socket(io);
    acceptor.accept(socket, error);
    if (!error) std::thread(serve_echo, std::move(socket)).detach();
  }
}

// One host connection's address on the echo relay.
struct EchoRelay {
  std::string port = std::to_string(g_echo_port);
  std::string socket_url = "ws://127.0.0.1:" + port + "/hosts/h1/connect?role=host";
};

double g_echo_ratio = 0;
double g_cpu_ratio = 0;
double g_bare_async_ratio = 0;
double g_bare_async_cpu_ratio = 0;
double g_over_wait_ms = 0;

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// CPU time of this process (all its threads; the fake relay is another process).
double cpu_s() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The relay connection as the relay client holds it: the socket, and the link's account
// of what was read and not yet dealt with.
struct RelaykitLink {
  RelaySocket socket;
  std::shared_ptr<asyncrt::Budget> held;
};

// Like the relay client: wait for the reader, then deal with every message it has handed
// on, giving back each one's bytes once done with it.
asyncrt::Task<void> echo_rounds(RelaykitLink& link, std::int64_t messages) {
  auto& socket = link.socket;
  std::int64_t sent = 0;
  std::int64_t received = 0;
  while (received < messages) {
    while (sent < messages && sent - received < kWindow) {
      (void)socket.outgoing.send(SocketMessage{SocketMessage::Text{kMessage}});
      ++sent;
    }
    co_await socket.incoming.wait_ready();
    while (auto item = socket.incoming.try_recv()) {
      link.held->release(payload_bytes(*item));
      if (!std::holds_alternative<SocketMessage::Text>(item->value)) std::abort();
      ++received;
    }
    if (socket.incoming.is_finished()) std::abort();
  }
}

// relaykit's socket on the fake, past its "ready", with the product's limits.
RelaykitLink connect_relaykit(asyncrt::Runtime& rt, const EchoRelay& echo) {
  LinkLoad load;
  RelaySocketLimits limits;
  limits.intake = load.held;
  auto socket = *rt.block_on(
      [](std::string url,
         RelaySocketLimits limits) -> asyncrt::Task<std::optional<std::expected<RelaySocket, SocketError>>> {
        std::vector<HttpHeader> headers{{"X-Remote-Host-Secret", "s"}};
        std::vector<std::string> protocols{"lumareth.v1", "ticket.t"};
        co_return co_await connect_relay_socket(std::move(url), std::move(headers), std::move(protocols), limits);
      }(echo.socket_url, limits));
  if (!socket) std::abort();
  auto ready = rt.block_on(socket->incoming.recv());
  if (!ready) std::abort();
  load.held->release(payload_bytes(*ready));
  return {std::move(*socket), load.held};
}

// A bare Beast client on the fake, past its "ready". Its socket runs on `executor` when
// one is given (driven asynchronously), else on a context of its own (driven in turn).
struct BareClient {
  boost::asio::io_context io;
  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buffer;

  explicit BareClient(const EchoRelay& echo, std::optional<asyncrt::Executor> executor = std::nullopt)
      : ws(executor ? *executor : io.get_executor()) {
    tcp::resolver resolver(io);
    boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", echo.port));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set("X-Remote-Host-Secret", "s");
      request.set(beast::http::field::sec_websocket_protocol, "lumareth.v1, ticket.t");
    }));
    ws.handshake("127.0.0.1:" + echo.port, "/hosts/h1/connect?role=host");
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

// The bare client's rounds, awaited from one coroutine.
asyncrt::Task<void> bare_async_echo_rounds(BareClient& client, std::int64_t messages) {
  std::int64_t sent = 0;
  std::int64_t received = 0;
  while (received < messages) {
    while (sent < messages && sent - received < kWindow) {
      auto [error, size] = co_await client.ws.async_write(boost::asio::buffer(kMessage), asyncrt::kNoThrow);
      if (error) std::abort();
      ++sent;
    }
    client.buffer.clear();
    auto [error, size] = co_await client.ws.async_read(client.buffer, asyncrt::kNoThrow);
    if (error) std::abort();
    ++received;
  }
}

// Both clients, each on a fake of its own (one host connection per relay).
void BM_AlternatingEcho(benchmark::State& state) {
  EchoRelay echo;
  EchoRelay beast_echo;
  EchoRelay async_echo;
  asyncrt::Runtime rt;  // a worker per processor, as the shell's
  auto link = connect_relaykit(rt, echo);
  BareClient client(beast_echo);
  BareClient async_client(async_echo, asio::make_strand(rt.executor()));
  const std::int64_t batch = 2000;
  std::vector<double> ours, theirs, bare_async, ours_cpu, theirs_cpu, bare_async_cpu;
  auto timed = [&](auto&& run, std::vector<double>& seconds, std::vector<double>& cpu) {
    double start = now_s(), start_cpu = cpu_s();
    run();
    seconds.push_back(now_s() - start);
    cpu.push_back(cpu_s() - start_cpu);
  };
  // The relay client serves its connection on the runtime's lane, beside the socket's
  // reader and writer; the rounds are driven from there too.
  auto on_lane = [&]() -> asyncrt::Task<void> {
    co_await asio::co_spawn(asyncrt::lane_executor(rt.executor()), echo_rounds(link, batch), asio::use_awaitable);
  };
  bench_support::alternate(
      state, [&] { timed([&] { rt.block_on(on_lane()); }, ours, ours_cpu); },
      [&] { timed([&] { client.echo_rounds(batch); }, theirs, theirs_cpu); },
      [&] { timed([&] { rt.block_on(bare_async_echo_rounds(async_client, batch)); }, bare_async, bare_async_cpu); });
  auto per_message = [&](const std::vector<double>& samples) { return bench_support::median(samples) / batch; };
  state.counters["relaykit_msgs_per_s"] = 1 / per_message(ours);
  state.counters["beast_msgs_per_s"] = 1 / per_message(theirs);
  state.counters["relaykit_cpu_us"] = per_message(ours_cpu) * 1e6;
  state.counters["beast_cpu_us"] = per_message(theirs_cpu) * 1e6;
  state.counters["bare_async_msgs_per_s"] = 1 / per_message(bare_async);
  state.counters["bare_async_cpu_us"] = per_message(bare_async_cpu) * 1e6;
  // Each round's batches run back to back, so a round's ratio sees one load on both sides.
  auto round_ratios = [&](const std::vector<double>& other) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(theirs.size(), other.size()); ++i) ratios.push_back(theirs[i] / other[i]);
    return bench_support::median(ratios);
  };
  g_echo_ratio = round_ratios(ours);
  g_bare_async_ratio = round_ratios(bare_async);
  std::vector<double> cpu_ratios;
  for (std::size_t i = 0; i < std::min(ours_cpu.size(), theirs_cpu.size()); ++i) {
    cpu_ratios.push_back(ours_cpu[i] / theirs_cpu[i]);
  }
  g_cpu_ratio = bench_support::median(cpu_ratios);
  std::vector<double> async_cpu_ratios;
  for (std::size_t i = 0; i < std::min(ours_cpu.size(), bare_async_cpu.size()); ++i) {
    async_cpu_ratios.push_back(ours_cpu[i] / bare_async_cpu[i]);
  }
  g_bare_async_cpu_ratio = bench_support::median(async_cpu_ratios);
  state.counters["ratio"] = g_echo_ratio;
  state.counters["cpu_ratio"] = g_cpu_ratio;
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
  state.counters["over_wait_ms"] = g_over_wait_ms = mean - 1000.0;
  stop_host(*host);
}

BENCHMARK(BM_AlternatingEcho)->Unit(benchmark::kMillisecond)->MinTime(4.0)->UseRealTime();
BENCHMARK(BM_DropToReady)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace relaykit

int main(int argc, char** argv) {
  common::keep_heap_for_large_messages();  // as the shell
  relaykit::start_echo_relay();
  setenv("NODE", RELAYKIT_BENCH_NODE, 0);
  setenv("FAKE_RELAY", RELAYKIT_BENCH_FAKE_RELAY, 0);
  setenv("NODE_PATH", RELAYKIT_BENCH_NODE_PATH, 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (relaykit::g_echo_ratio > 0) {
    std::printf("echo rate relaykit over bare Beast, median of alternating rounds: %.2f (aim: at least 0.9)\n",
                relaykit::g_echo_ratio);
    std::printf("CPU per message relaykit over bare Beast, median of the same rounds: %.2f (aim: at most 1.5)\n",
                relaykit::g_cpu_ratio);
    std::printf("for context, the bare client awaited from one coroutine on relaykit's runtime, over the same: %.2f\n",
                relaykit::g_bare_async_ratio);
    std::printf("for context, CPU per message relaykit over that bare client on relaykit's runtime: %.2f\n",
                relaykit::g_bare_async_cpu_ratio);
  }
  std::printf("relay drop to the next ready, beyond the back-off: %.1f ms (aim: at most 50)\n",
              relaykit::g_over_wait_ms);
  return 0;
}
