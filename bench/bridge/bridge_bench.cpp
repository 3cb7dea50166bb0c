// The screen bridge's cost over a direct HTTP/1.1 request to the same fake local
// service: a small GET (overhead p50 in microseconds; aim under 200 µs) and a
// 64 MiB answer (throughput ratio, aim at least 0.7; the bridge's peak memory
// over the answer's size, aim under 3).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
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

// The same exchange without the bridge: write a GET, read until the service closes.
asyncrt::Task<std::size_t> direct_get(asio::ip::tcp::endpoint addr, std::string path) {
  constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(addr, kNoThrow);
  socket.set_option(asio::ip::tcp::no_delay(true));
  std::string head =
      "GET " + path + " HTTP/1.1\r\nHost: " + shell::socket_address_text(addr) + "\r\nConnection: close\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(head), kNoThrow);
  std::vector<char> buffer;
  std::size_t size = 0;
  for (;;) {
    if (buffer.size() - size < 65536) buffer.resize(std::max<std::size_t>(buffer.size() * 2, 65536));
    auto [ec, got] = co_await socket.async_read_some(asio::buffer(buffer.data() + size, 65536), kNoThrow);
    size += got;
    if (ec) break;
  }
  co_return size;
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

double p50_us(std::vector<double> samples) {
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

struct Figures {
  double bridge_p50 = 0, direct_p50 = 0, bridge_rate = 0, direct_rate = 0, bridge_peak = 0;
} figures;

template <std::size_t (*Get)(const std::string&)>
void small_get(benchmark::State& state, double& p50) {
  std::vector<double> samples;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(Get("/api/raw/length"));
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  p50 = p50_us(samples);
  state.counters["p50_us"] = p50;
}

void BM_SmallGetThroughBridge(benchmark::State& state) { small_get<bridge_get>(state, figures.bridge_p50); }
void BM_SmallGetDirect(benchmark::State& state) { small_get<plain_get>(state, figures.direct_p50); }

// Resident memory: the high-water mark since the last reset, and now (kB).
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(std::string(field).size()));
  }
  return 0;
}

template <std::size_t (*Get)(const std::string&)>
void large_get(benchmark::State& state, double& rate, double* peak) {
  double seconds = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";
    long before = status_kb("VmRSS:");
    auto start = Clock::now();
    if (Get("/api/raw/64mib") < kLargeAnswer) std::abort();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (peak) *peak = std::max(*peak, (status_kb("VmHWM:") - before) * 1024.0 / kLargeAnswer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargeAnswer));
  rate = state.iterations() * kLargeAnswer / seconds / 1e6;
  state.counters["MB_per_s"] = rate;
  if (peak) state.counters["peak_over_answer"] = *peak;
}

void BM_LargeAnswerThroughBridge(benchmark::State& state) {
  large_get<bridge_get>(state, figures.bridge_rate, &figures.bridge_peak);
}
void BM_LargeAnswerDirect(benchmark::State& state) { large_get<plain_get>(state, figures.direct_rate, nullptr); }

BENCHMARK(BM_SmallGetDirect)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_SmallGetThroughBridge)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_LargeAnswerDirect)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_LargeAnswerThroughBridge)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("bridge overhead p50: %.0f us (aim under 200)\n", figures.bridge_p50 - figures.direct_p50);
  if (figures.direct_rate > 0)
    std::printf("large answer: %.0f MB/s through the bridge, %.0f MB/s direct, ratio %.2f (aim at least 0.7)\n",
                figures.bridge_rate, figures.direct_rate, figures.bridge_rate / figures.direct_rate);
  std::printf("bridge peak memory: %.2f times the answer (aim under 3)\n", figures.bridge_peak);
  return 0;
}
