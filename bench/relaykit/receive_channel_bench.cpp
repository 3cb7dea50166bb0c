// The cost of receiving one large message through the channel, next to bare OpenSSL
// AES-256-GCM opening the same sealed frames: a screen's "req" with a base64 body, from
// its sealed pieces handed to handle_channel_frame (opened, joined, the JSON read, the
// body decoded) until the application's handler holds the body (the time is taken in
// the handler, not when the benchmark's thread wakes up after it).
// BM_Receive: each round receives 1, 8, 32 and 64 MiB through relaykit on a warm heap,
// the same on a cold heap, and opens the same frames bare: twelve runs, the order rotating
// every round, so that a change of the machine's load hits all of them alike. Both
// sides get fresh copies of the sealed frames made just before their run, outside the
// timed part; what a run leaves (the body, the request's task) is freed and finished
// before the next run starts. From the same rounds' medians:
//   ratio     bare time over relaykit's (aim: at least 0.5 at every size);
//   per byte  relaykit's time per byte at 8, 32 and 64 MiB over 1 MiB's (aim: flat, at
//             most 1.25), with bare opening's own beside it, which grows as the frames
//             outgrow the caches.
// Warm: the heap as the shell sets it up (common/heap_settings.h), keeping up to 64 MiB
// of what is freed, as a host receiving large requests back to back has it; a block of a
// megabyte and more is a mapping of its own with fresh pages every time, and a message
// past 4 MiB is joined in such a block. Cold: every free page is handed back to the kernel first (the first
// large message after a quiet spell), beside the page faults per MiB.
// BM_OtherScreen: one screen sends 60 MiB requests back to back while another pings
// between its frames and while each is read; the other screen's wait from its ping to
// its pong, p50, p99 and the longest (aims: p99 under 300 ms, longest under 1 s).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "../alternating.h"
#include "common/base64.h"
#include "common/heap_settings.h"
#include "crypto/frame.h"
#include "crypto/random.h"
#include "host/channel_frames.h"
#include "host/file_store.h"
#include "host/host.h"

namespace relaykit {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Takes each request's body, notes when it came and keeps it, so that the benchmark
// frees it outside the timed part.
class BodyTaker : public AppHandler {
 public:
  asyncrt::Task<AnsweredRequest> request(RemoteScreen, ScreenRequest request, HeaderList) override {
    auto now = Clock::now();
    {
      std::lock_guard lock(mutex_);
      body_ = std::move(request.body).value_or(Bytes());
      taken_at_ = now;
      ++taken_;
    }
    changed_.notify_all();
    co_return AnsweredRequest{ScreenAnswer{Bytes{'o', 'k'}, "text/plain", 413}, {}};
  }
  asyncrt::Task<OpenedStream> open_stream(RemoteScreen, std::string, StreamAccounts) override {
    co_return OpenedStream{StreamRefusal{4404, "none"}};
  }

  struct Taken {
    Clock::time_point at;
    Bytes body;
  };
  // Waits until `count` bodies have come; the last, with the time it came.
  Taken wait_for(std::uint64_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return taken_ >= count; });
    return Taken{taken_at_, std::move(body_)};
  }
  std::uint64_t taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }

 private:
  std::mutex mutex_;  // guards the three below
  std::condition_variable changed_;
  std::uint64_t taken_ = 0;
  Clock::time_point taken_at_;
  Bytes body_;
};

// One paired screen's keyed channel, as the screen sees it: it seals with the host's
// receive key under "c2h".
struct ScreenSide {
  std::uint32_t cid;
  Bytes okm = secure_random_bytes(64);
  ChannelKeys keys{okm};
  std::uint64_t counter = 0;
  std::shared_ptr<ScreenConnection> connection;

  ScreenSide(std::uint32_t cid, const std::string& id)
      : cid(cid), connection(std::make_shared<ScreenConnection>(cid, id, nullptr)) {
    connection->keys.emplace(okm);
    connection->greeted.store(true);
  }
  // The sealed frames of one message's text, cut into pieces as a screen cuts them.
  std::vector<Bytes> frames(std::string_view text) {
    std::vector<Bytes> out;
    for (std::size_t at = 0; at < text.size(); at += kPieceMax) {
      auto piece = text.substr(at, kPieceMax);
      Bytes plain{static_cast<std::uint8_t>(at + kPieceMax >= text.size() ? kPieceLast : kPieceMore)};
      plain.insert(plain.end(), piece.begin(), piece.end());
      out.push_back(seal_frame_at(keys.receive_key, kScreenToHost, counter++, cid, plain));
    }
    return out;
  }
};

// A started host with paired screens and an in-memory relay writer, whose queue a
// thread of its own empties as a socket writer would.
struct Bench {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("relaykit-receive-bench-" + std::to_string(getpid()));
  asyncrt::Runtime rt{2};
  std::shared_ptr<BodyTaker> app = std::make_shared<BodyTaker>();
  std::shared_ptr<Host> host;
  ScreenSide large{1, "large"}, other{2, "other"};
  std::uint64_t received = 0;

  Bench() {
    HostConfig config;
    config.store = std::make_shared<FileStore>(dir);
    config.start_disabled = true;
    config.app = app;
    host = *start_relay_host(config, rt.executor());
    host->with_state([](HostState& state) {
      for (const char* id : {"large", "other"}) {
        Screen screen;
        screen.id = screen.name = id;
        screen.platform = "ios";
        screen.pub = "pub";
        state.screens.push_back(std::move(screen));
      }
    });
    auto [writer, receiver] = outgoing_queue();
    outgoing.emplace(std::move(receiver));
    host->with_link([&](RelayLink& link) {
      link.writer = writer;
      link.connections[large.cid] = large.connection;
      link.connections[other.cid] = other.connection;
    });
  }
  ~Bench() {
    host.reset();
    std::filesystem::remove_all(dir);
  }
  // Hands the frames in as the relay client does, from `start` on; the time until the
  // handler held the body. The request's answer is waited for and the body freed
  // afterwards, so that nothing of this message runs on into the next one's time.
  double receive(std::vector<Bytes> frames, Clock::time_point start) {
    for (auto& frame : frames) handle_channel_frame(*host, std::move(frame));
    auto taken = app->wait_for(++received);
    auto seconds = std::chrono::duration<double>(taken.at - start).count();
    wait_for_answer(large.cid);
    return seconds;
  }
  // Reads the relay writer's queue as a socket writer would, up to a frame for `cid`.
  void wait_for_answer(std::uint32_t cid) {
    for (;;) {
      auto item = outgoing->try_recv();
      if (!item) {
        std::this_thread::yield();
        continue;
      }
      auto* frame = std::get_if<SocketMessage::Binary>(&item->value);
      if (frame && frame_connection_id(frame->bytes) == cid) return;
    }
  }
  std::optional<OutgoingReceiver> outgoing;
};

// A request whose compact text has `size` bytes, most of it a base64 body.
std::string request_text(std::size_t size) {
  const std::string head = R"({"b":")", tail = R"(","b64":true,"id":1,"m":"POST","p":"/api/upload","t":"req"})";
  auto symbols = (size - head.size() - tail.size()) / 4 * 4;
  auto body = common::encode_base64(secure_random_bytes(symbols / 4 * 3));
  return head + body + tail + std::string(size - head.size() - body.size() - tail.size(), ' ');
}

// The same opening with EVP directly, in place on each frame.
struct BareGcm {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  explicit BareGcm(ByteView key) { EVP_DecryptInit_ex2(ctx, EVP_aes_256_gcm(), key.data(), nullptr, nullptr); }
  ~BareGcm() { EVP_CIPHER_CTX_free(ctx); }
  void open_all(std::vector<Bytes>& frames) {
    for (auto& frame : frames) {
      std::uint8_t iv[12] = {};
      std::copy_n(frame.data() + kFrameIdSize, kFrameCounterSize, iv + 4);
      int n = 0;
      auto length = static_cast<int>(frame.size() - kMinFrameSize);
      auto* body = frame.data() + kFrameHeaderSize;
      EVP_DecryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr);
      EVP_DecryptUpdate(ctx, nullptr, &n, reinterpret_cast<const std::uint8_t*>("c2h"), 3);
      EVP_DecryptUpdate(ctx, body, &n, body, length);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kGcmTagSize, body + length);
      if (EVP_DecryptFinal_ex(ctx, body + length, &n) != 1) std::abort();
      benchmark::DoNotOptimize(body);
    }
  }
};

// Page faults of the whole process so far: the message's buffer is written by the
// caller's thread and by the runtime's.
double minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_minflt);
}

// The frames of a run are made before it and take the heap's warm pages, which a host
// receiving frame by frame keeps for its next message's text (a message of several
// pieces starts in a 4 MiB buffer from the heap): memory written once and freed gives
// them back at the heap's top.
void warm_heap_top() {
  Bytes level(std::size_t{8} << 20, 1);
  benchmark::DoNotOptimize(level.data());
}

enum class Side { Warm, Cold, Bare };
constexpr std::array<std::size_t, 4> kSizes{std::size_t{1} << 20, std::size_t{8} << 20, std::size_t{32} << 20,
                                            kChannelMessageMax};

struct Samples {
  std::vector<double> seconds, faults;
};
// Medians by size and side.
struct Figures {
  double seconds = 0, faults_per_mib = 0;
};
std::map<std::pair<std::size_t, Side>, Figures> g_figures;

void BM_Receive(benchmark::State& state) {
  Bench bench;
  std::vector<std::string> texts;
  for (auto size : kSizes) texts.push_back(request_text(size));
  BareGcm bare(bench.large.keys.receive_key.key());
  std::map<std::pair<std::size_t, Side>, Samples> samples;
  std::vector<std::function<void()>> runs;
  for (std::size_t i = 0; i < kSizes.size(); ++i) {
    for (auto side : {Side::Warm, Side::Cold, Side::Bare}) {
      runs.push_back([&, i, side] {
        auto frames = bench.large.frames(texts[i]);
        if (side == Side::Warm) warm_heap_top();
        if (side == Side::Cold) malloc_trim(0);
        auto& taken = samples[{kSizes[i], side}];
        auto faults_before = minor_faults();
        if (side == Side::Bare) {
          bench.large.counter -= frames.size();  // the host never sees these
          auto start = Clock::now();
          bare.open_all(frames);
          taken.seconds.push_back(seconds_since(start));
        } else {
          taken.seconds.push_back(bench.receive(std::move(frames), Clock::now()));
        }
        taken.faults.push_back(minor_faults() - faults_before);
      });
    }
  }
  bench_support::alternate_list(state, runs);
  for (auto& [key, taken] : samples) {
    auto mib = static_cast<double>(key.first) / (1 << 20);
    g_figures[key] = Figures{bench_support::median(taken.seconds), bench_support::median(taken.faults) / mib};
  }
  auto figure = [](std::size_t size, Side side) { return g_figures[{size, side}].seconds; };
  for (auto size : kSizes) {
    auto mib = std::to_string(size >> 20) + "MiB";
    state.counters["relaykit_MBps_" + mib] = static_cast<double>(size) / figure(size, Side::Warm) / 1e6;
    state.counters["openssl_MBps_" + mib] = static_cast<double>(size) / figure(size, Side::Bare) / 1e6;
    state.counters["ratio_" + mib] = figure(size, Side::Bare) / figure(size, Side::Warm);
    state.counters["cold_ratio_" + mib] = figure(size, Side::Bare) / figure(size, Side::Cold);
  }
}

double g_p50_ms = 0, g_p99_ms = 0, g_max_ms = 0;

// The other screen's ping goes in after every 16th frame of the large sender's; its
// pong is waited for (the relay writer's queue read as a socket writer would) before the
// next frame goes in, as the relay client would have gone on with the next message; once
// the last frame is in, it pings on until the large message has reached the handler.
void BM_OtherScreen(benchmark::State& state) {
  Bench bench;
  auto text = request_text(std::size_t{60} << 20);
  std::string ping = R"({"t":"ping"})";
  std::vector<double> waits;
  for (auto _ : state) {
    auto frames = bench.large.frames(text);
    auto ping_once = [&] {
      auto start = Clock::now();
      handle_channel_frame(*bench.host, std::move(bench.other.frames(ping)[0]));
      bench.wait_for_answer(bench.other.cid);
      waits.push_back(seconds_since(start) * 1e3);
    };
    for (std::size_t i = 0; i < frames.size(); ++i) {
      handle_channel_frame(*bench.host, std::move(frames[i]));
      if (i % 16 == 15) ping_once();
    }
    // And while the large message is read and handled.
    ++bench.received;
    while (bench.app->taken() < bench.received) ping_once();
    bench.app->wait_for(bench.received);
  }
  std::sort(waits.begin(), waits.end());
  auto at = [&](double p) { return waits[static_cast<std::size_t>(p * static_cast<double>(waits.size() - 1))]; };
  g_p50_ms = at(0.5);
  g_p99_ms = at(0.99);
  g_max_ms = waits.back();
  state.counters["p50_ms"] = g_p50_ms;
  state.counters["p99_ms"] = g_p99_ms;
  state.counters["max_ms"] = g_max_ms;
}

// "1 MiB 0.52, 8 MiB 0.50, ..." over kSizes, from the first on or from the second.
std::string by_size(const std::function<double(std::size_t)>& figure, std::size_t from = 0,
                    const char* format = "%.2f") {
  std::string out;
  for (std::size_t i = from; i < kSizes.size(); ++i) {
    char number[32];
    std::snprintf(number, sizeof number, format, figure(kSizes[i]));
    out += (out.empty() ? "" : ", ") + std::to_string(kSizes[i] >> 20) + " MiB " + number;
  }
  return out;
}

void print_summary() {
  if (g_figures.empty()) return;
  auto seconds = [](std::size_t size, Side side) { return g_figures[{size, side}].seconds; };
  auto ratio = [&](Side side) {
    return [&, side](std::size_t size) { return seconds(size, Side::Bare) / seconds(size, side); };
  };
  auto per_byte = [&](Side side) {
    return [&, side](std::size_t size) {
      return seconds(size, side) / static_cast<double>(size) /
             (seconds(kSizes[0], side) / static_cast<double>(kSizes[0]));
    };
  };
  auto faults = [](Side side) { return [side](std::size_t size) { return g_figures[{size, side}].faults_per_mib; }; };
  std::printf(
      "receiving a request over bare AES-256-GCM opening, medians of alternating rounds: %s (aim at least 0.5)\n",
      by_size(ratio(Side::Warm)).c_str());
  std::printf("  page faults per MiB: %s\n", by_size(faults(Side::Warm), 0, "%.1f").c_str());
  std::printf("  the same on a cold heap: %s (page faults per MiB: %s)\n", by_size(ratio(Side::Cold)).c_str(),
              by_size(faults(Side::Cold), 0, "%.1f").c_str());
  std::printf(
      "receiving a request, time per byte over 1 MiB's, from the same rounds: %s (aim: flat, at most 1.25); on a cold "
      "heap %s; bare opening's own %s\n",
      by_size(per_byte(Side::Warm), 1).c_str(), by_size(per_byte(Side::Cold), 1).c_str(),
      by_size(per_byte(Side::Bare), 1).c_str());
  std::printf(
      "another screen's ping while 60 MiB requests come in: p50 %.2f ms, p99 %.2f ms (aim under 300), longest %.2f ms "
      "(aim under 1000)\n",
      g_p50_ms, g_p99_ms, g_max_ms);
}

}  // namespace
}  // namespace relaykit

BENCHMARK(relaykit::BM_Receive)->Unit(benchmark::kMillisecond)->MinTime(6.0);
BENCHMARK(relaykit::BM_OtherScreen)->Unit(benchmark::kMillisecond)->Iterations(4);

int main(int argc, char** argv) {
  common::keep_heap_for_large_messages();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  relaykit::print_summary();
  return 0;
}
