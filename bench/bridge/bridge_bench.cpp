// The screen bridge's cost over a direct HTTP/1.1 request to the same fake local
// service: a small GET (overhead in microseconds, the median of the differences of
// alternating pairs; aim under 200 µs) and a 64 MiB answer (throughput ratio of the
// medians, aim at least 0.7; the bridge's peak memory over the answer's size, aim
// under 3). Each round makes one request through the bridge and one directly, in turn,
// the order swapping every round, so that a change of the machine's load hits both.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../alternating.h"
#include "common/child_process.h"
#include "remote/forward_request.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kLargeAnswer = 64u << 20;

struct Service {
  std::unique_ptr<common::ChildProcess> child;
  std::shared_ptr<const shell::ServiceTarget> target;
  asyncrt::Runtime runtime{2};

  Service() {
    setenv("LUMARETH_NPM_DIR", BRIDGE_BENCH_NPM, 0);
    auto spawned = common::ChildProcess::spawn({.program = BRIDGE_BENCH_NODE, .arguments = {BRIDGE_BENCH_SERVICE}});
    if (!spawned) std::abort();
    child = std::make_unique<common::ChildProcess>(std::move(*spawned));
    std::string line;
    for (char c;;) {
      if (::read(child->output().get(), &c, 1) != 1) std::abort();
      if (c != '\n') {
        line.push_back(c);
      } else if (line.starts_with("LUMARETH_READY ")) {
        break;
      } else {
        line.clear();
      }
    }
    std::string url = line.substr(15, line.find_last_not_of(' ') - 14);
    target = std::make_shared<const shell::ServiceTarget>(*shell::make_service_target(url, std::string(64, 'a')));
  }
};

Service& service() {
  static Service instance;
  return instance;
}

// The same exchange without the bridge, as a plain client makes it: write a GET, then
// read until the service closes, appending each read to the answer held in memory.
asyncrt::Task<std::size_t> direct_get(asio::ip::tcp::endpoint addr, std::string path) {
  constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(addr, kNoThrow);
  socket.set_option(asio::ip::tcp::no_delay(true));
  std::string head =
      "GET " + path + " HTTP/1.1\r\nHost: " + shell::socket_address_text(addr) + "\r\nConnection: close\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(head), kNoThrow);
  std::vector<char> answer;
  std::array<char, 65536> chunk;
  for (;;) {
    auto [ec, got] = co_await socket.async_read_some(asio::buffer(chunk), kNoThrow);
    answer.insert(answer.end(), chunk.data(), chunk.data() + got);
    if (ec) break;
  }
  co_return answer.size();
}

std::size_t bridge_get(const std::string& path) {
  auto& s = service();
  relaykit::RemoteScreen screen;
  screen.screen.id = "bench";
  screen.screen.name = "Bench";
  auto answered = s.runtime.block_on(
      shell::forward_screen_request(s.target, std::move(screen), relaykit::ScreenRequest{"GET", path, {}, false}, {}));
  if (answered.answer.status != 200) std::abort();
  return answered.answer.body.size();
}

std::size_t plain_get(const std::string& path) {
  auto& s = service();
  return s.runtime.block_on(direct_get(s.target->addr, path));
}

struct Figures {
  double bridge_p50 = 0, direct_p50 = 0, overhead_us = 0, bridge_rate = 0, direct_rate = 0, bridge_peak = 0;
} figures;

template <class F>
double micros_of(F&& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void BM_SmallGet(benchmark::State& state) {
  std::vector<double> bridge, direct;
  bench_support::alternate(
      state, [&] { bridge.push_back(micros_of([] { benchmark::DoNotOptimize(bridge_get("/api/raw/length")); })); },
      [&] { direct.push_back(micros_of([] { benchmark::DoNotOptimize(plain_get("/api/raw/length")); })); });
  std::vector<double> differences(bridge.size());
  for (std::size_t i = 0; i < bridge.size(); ++i) differences[i] = bridge[i] - direct[i];
  figures.bridge_p50 = state.counters["bridge_p50_us"] = bench_support::median(bridge);
  figures.direct_p50 = state.counters["direct_p50_us"] = bench_support::median(direct);
  figures.overhead_us = state.counters["overhead_us"] = bench_support::median(differences);
}

// Resident memory: the high-water mark since the last reset, and now (kB).
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(std::string(field).size()));
  }
  return 0;
}

void BM_LargeAnswer(benchmark::State& state) {
  std::vector<double> bridge, direct;
  bench_support::alternate(
      state,
      [&] {
        std::ofstream("/proc/self/clear_refs") << "5";
        long before = status_kb("VmRSS:");
        bridge.push_back(micros_of([] {
          if (bridge_get("/api/raw/64mib") < kLargeAnswer) std::abort();
        }));
        figures.bridge_peak = std::max(figures.bridge_peak, (status_kb("VmHWM:") - before) * 1024.0 / kLargeAnswer);
      },
      [&] {
        direct.push_back(micros_of([] {
          if (plain_get("/api/raw/64mib") < kLargeAnswer) std::abort();
        }));
      });
  figures.bridge_rate = state.counters["bridge_MB_per_s"] = kLargeAnswer / bench_support::median(bridge);
  figures.direct_rate = state.counters["direct_MB_per_s"] = kLargeAnswer / bench_support::median(direct);
  state.counters["peak_over_answer"] = figures.bridge_peak;
}

BENCHMARK(BM_SmallGet)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_LargeAnswer)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf(
      "bridge overhead, median of alternating pairs: %.1f us (aim under 200); p50 %.0f us through the bridge, "
      "%.0f us direct\n",
      figures.overhead_us, figures.bridge_p50, figures.direct_p50);
  if (figures.direct_rate > 0)
    std::printf(
        "large answer, medians of alternating runs: %.0f MB/s through the bridge, %.0f MB/s direct, ratio %.2f "
        "(aim at least 0.7)\n",
        figures.bridge_rate, figures.direct_rate, figures.bridge_rate / figures.direct_rate);
  std::printf("bridge peak memory: %.2f times the answer (aim under 3)\n", figures.bridge_peak);
  return 0;
}
