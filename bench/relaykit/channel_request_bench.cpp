// Small requests through the host's channel, without a network: the screen's sealed
// "req" frame goes into handle_channel_frame, the request task asks an application that
// answers at once, and the sealed "res" comes out on the relay writer's queue. Next to it
// the same handler is called directly on the same runtime (a task spawned, awaited by the
// same spinning wait), so the difference is what the channel adds per request.
//
// The two paths take turns, the order swapping every round, so that a change of the
// machine's load hits both.
// BM_RequestRoundTrip: one request at a time; counters in microseconds, p50 and p99 of
//   each path, and overhead_us, the median of the pairs' differences (aim: under 50).
// BM_RequestThroughput: 256 requests in flight; channel_rps and direct_rps, medians of
//   the batches.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "../alternating.h"
#include "crypto/frame.h"
#include "crypto/random.h"
#include "host/channel_frames.h"
#include "host/file_store.h"
#include "host/host.h"

namespace relaykit {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kCid = 1;

class InstantApp : public AppHandler {
 public:
  asyncrt::Task<AnsweredRequest> request(RemoteScreen, ScreenRequest, HeaderList) override {
    co_return AnsweredRequest{ScreenAnswer{Bytes{'o', 'k'}, "text/plain", 200}, {}};
  }
  asyncrt::Task<OpenedStream> open_stream(RemoteScreen, std::string, StreamAccounts) override {
    co_return OpenedStream{StreamRefusal{4404, "none"}};
  }
};

// A started host with one paired screen whose channel is keyed, and the screen's side of
// that channel. The relay writer's queue is read by the benchmark thread.
struct ChannelBench {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("relaykit-request-bench-" + std::to_string(getpid()));
  asyncrt::Runtime rt{2};
  std::shared_ptr<InstantApp> app = std::make_shared<InstantApp>();
  std::shared_ptr<Host> host;
  std::shared_ptr<ScreenConnection> connection = std::make_shared<ScreenConnection>(kCid, "screen", nullptr);
  Bytes okm = secure_random_bytes(64);
  ChannelKeys screen_keys{okm};  // seals with receive_key under "c2h", opens with send_key's copy
  std::uint64_t screen_counter = 0;
  std::optional<OutgoingReceiver> outgoing;
  Screen screen{"screen", "Bench", "ios", "pub", std::nullopt, 1, std::nullopt, std::nullopt};

  ChannelBench() {
    HostConfig config;
    config.store = std::make_shared<FileStore>(dir);
    config.start_disabled = true;
    config.app = app;
    host = *start_relay_host(config, rt.executor());
    host->with_state([&](HostState& state) { state.screens.push_back(screen); });
    connection->keys.emplace(okm);
    screen_keys.receive_key = Aes256Gcm(screen_keys.send_key.key());
    screen_keys.receive_label = kHostToScreen;
    screen_keys.send_key = Aes256Gcm(ChannelKeys(okm).receive_key.key());
    auto [writer, receiver] = outgoing_queue();
    outgoing.emplace(std::move(receiver));
    host->with_link([&](RelayLink& link) {
      link.writer = writer;
      link.connections[kCid] = connection;
    });
    handle_channel_frame(*host, message_frame(R"({"t":"ping"})"));
    next_answer();  // the pong
    next_answer();  // the greeting
  }
  ~ChannelBench() {
    host.reset();
    rt.shutdown();
    std::filesystem::remove_all(dir);
  }

  Bytes message_frame(std::string_view text) {
    Bytes plain{0};
    plain.insert(plain.end(), text.begin(), text.end());
    return seal_frame_at(screen_keys.send_key, kScreenToHost, screen_counter++, kCid, plain);
  }
  Bytes request_frame(std::uint64_t id) {
    return message_frame(R"({"id":)" + std::to_string(id) + R"(,"p":"/x","t":"req"})");
  }
  // Waits (spinning) for the host's next frame and opens it; the JSON text of the message.
  std::string next_answer() {
    std::optional<SocketMessage> item;
    while (!(item = outgoing->try_recv())) {
    }
    auto& frame = std::get<SocketMessage::Binary>(item->value).bytes;
    auto plain = open_frame(screen_keys, frame);
    if (!plain || plain->empty()) return {};
    return std::string(plain->begin() + 1, plain->end());
  }

  void call_directly(std::atomic<int>& done) {
    asyncrt::spawn(rt.executor(), [](InstantApp& app, Screen screen, std::atomic<int>& done) -> asyncrt::Task<void> {
      // Named, not temporaries: gcc 12 may destroy a temporary of a co_await twice.
      RemoteScreen from{std::move(screen), {}};
      ScreenRequest request{"GET", "/x", std::nullopt, false};
      HeaderList none;
      auto answered = co_await app.request(std::move(from), std::move(request), std::move(none));
      benchmark::DoNotOptimize(answered.answer.status);
      done.fetch_add(1, std::memory_order_release);
    }(*app, screen, done));
  }
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  auto index = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
  return samples[index];
}

double g_overhead_us = 0;

void BM_RequestRoundTrip(benchmark::State& state) {
  ChannelBench bench;
  std::vector<double> channel, direct;
  std::uint64_t id = 0;
  bench_support::alternate(
      state,
      [&] {
        auto frame = bench.request_frame(++id);
        auto start = Clock::now();
        handle_channel_frame(*bench.host, std::move(frame));
        auto answer = bench.next_answer();
        channel.push_back(micros(Clock::now() - start));
        state.SetIterationTime(channel.back() / 1e6);
        if (!answer.starts_with(R"({"b":"ok","ct":"text/plain","id":)")) std::abort();
      },
      [&] {
        std::atomic<int> done{0};
        auto start = Clock::now();
        bench.call_directly(done);
        while (done.load(std::memory_order_acquire) == 0) {
        }
        direct.push_back(micros(Clock::now() - start));
      });
  std::vector<double> overhead(channel.size());
  for (std::size_t i = 0; i < channel.size(); ++i) overhead[i] = channel[i] - direct[i];
  state.counters["channel_p50_us"] = percentile(channel, 0.50);
  state.counters["channel_p99_us"] = percentile(channel, 0.99);
  state.counters["direct_p50_us"] = percentile(direct, 0.50);
  state.counters["direct_p99_us"] = percentile(direct, 0.99);
  state.counters["overhead_us"] = g_overhead_us = bench_support::median(overhead);
}
BENCHMARK(BM_RequestRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_RequestThroughput(benchmark::State& state) {
  constexpr int kInFlight = 256;
  ChannelBench bench;
  std::uint64_t id = 0;
  std::vector<double> channel_seconds, direct_seconds;
  bench_support::alternate(
      state,
      [&] {
        std::vector<Bytes> frames;
        for (int i = 0; i < kInFlight; ++i) frames.push_back(bench.request_frame(++id));
        auto start = Clock::now();
        for (auto& frame : frames) handle_channel_frame(*bench.host, std::move(frame));
        for (int i = 0; i < kInFlight; ++i) benchmark::DoNotOptimize(bench.next_answer());
        channel_seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        state.SetIterationTime(channel_seconds.back());
      },
      [&] {
        std::atomic<int> done{0};
        auto start = Clock::now();
        for (int i = 0; i < kInFlight; ++i) bench.call_directly(done);
        while (done.load(std::memory_order_acquire) < kInFlight) {
        }
        direct_seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      });
  state.counters["channel_rps"] = kInFlight / bench_support::median(channel_seconds);
  state.counters["direct_rps"] = kInFlight / bench_support::median(direct_seconds);
}
BENCHMARK(BM_RequestThroughput)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace relaykit

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf(
      "a small request through the channel over the handler called directly, median of alternating pairs: "
      "%.1f us (aim under 50)\n",
      relaykit::g_overhead_us);
  return 0;
}
