// The cost of receiving one large message through the channel, next to bare OpenSSL
// AES-256-GCM opening the same sealed frames: a screen's "req" with a base64 body, from
// its sealed pieces handed to handle_channel_frame (opened, joined, the JSON read, the
// body decoded) until the application's handler holds the body.
// BM_Receive: each round receives through relaykit and opens bare, in turn, the order
// swapping every round, so that a change of the machine's load hits both; fresh copies
// of the sealed frames are made outside the timed part. "ratio" is bare time over
// relaykit's (aim: at least 0.5), medians of the rounds.
// BM_PerByte: each round receives 1, 32 and 64 MiB in turn, the order rotating;
// relaykit's time per byte at 32 and 64 MiB over 1 MiB's (aim: flat, at most 1.25).
// BM_OtherScreen: one screen sends 60 MiB requests back to back while another pings
// between its frames; the other screen's wait from its ping to its pong, p50, p99 and
// the longest (aims: p99 under 300 ms, longest under 1 s).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "../alternating.h"
#include "common/base64.h"
#include "crypto/frame.h"
#include "crypto/random.h"
#include "host/channel_frames.h"
#include "host/file_store.h"
#include "host/host.h"

namespace relaykit {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Takes each request's body and tells the benchmark it has come.
class BodyTaker : public AppHandler {
 public:
  asyncrt::Task<AnsweredRequest> request(RemoteScreen, ScreenRequest request, HeaderList) override {
    {
      std::lock_guard lock(mutex_);
      last_size_ = request.body ? request.body->size() : 0;
      ++taken_;
    }
    changed_.notify_all();
    co_return AnsweredRequest{ScreenAnswer{Bytes{'o', 'k'}, "text/plain", 413}, {}};
  }
  asyncrt::Task<OpenedStream> open_stream(RemoteScreen, std::string) override {
    co_return OpenedStream{StreamRefusal{4404, "none"}};
  }
  // Waits until `count` bodies have come; the size of the last.
  std::size_t wait_for(std::uint64_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return taken_ >= count; });
    return last_size_;
  }

 private:
  std::mutex mutex_;  // guards taken_ and last_size_
  std::condition_variable changed_;
  std::uint64_t taken_ = 0;
  std::size_t last_size_ = 0;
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
      for (const char* id : {"large", "other"})
        state.screens.push_back(Screen{.id = id, .name = id, .platform = "ios", .pub = "pub"});
    });
    auto [writer, receiver] = asyncrt::unbounded_channel<SocketMessage>();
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
  // Hands the frames in as the relay client does and waits for the body at the handler.
  void receive(std::vector<Bytes> frames) {
    for (auto& frame : frames) handle_channel_frame(*host, std::move(frame));
    app->wait_for(++received);
    while (outgoing->try_recv()) {
    }
  }
  std::optional<asyncrt::UnboundedReceiver<SocketMessage>> outgoing;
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

struct Medians {
  double ours_s = 0, bare_s = 0;
};
std::map<std::int64_t, Medians> g_medians;

void BM_Receive(benchmark::State& state) {
  Bench bench;
  auto text = request_text(static_cast<std::size_t>(state.range(0)));
  BareGcm bare(bench.large.keys.receive_key.key());
  std::vector<double> ours, theirs;
  bench_support::alternate(
      state,
      [&] {
        auto frames = bench.large.frames(text);
        auto start = Clock::now();
        bench.receive(std::move(frames));
        ours.push_back(seconds_since(start));
      },
      [&] {
        auto frames = bench.large.frames(text);
        bench.large.counter -= frames.size();  // the host never sees these
        auto start = Clock::now();
        bare.open_all(frames);
        theirs.push_back(seconds_since(start));
      });
  Medians m{bench_support::median(ours), bench_support::median(theirs)};
  g_medians[state.range(0)] = m;
  state.counters["relaykit_MBps"] = static_cast<double>(text.size()) / m.ours_s / 1e6;
  state.counters["openssl_MBps"] = static_cast<double>(text.size()) / m.bare_s / 1e6;
  state.counters["ratio"] = m.bare_s / m.ours_s;
}

double g_at_32 = 0, g_at_64 = 0;

void BM_PerByte(benchmark::State& state) {
  Bench bench;
  const std::size_t sizes[] = {std::size_t{1} << 20, std::size_t{32} << 20, kChannelMessageMax};
  std::vector<std::string> texts;
  for (auto size : sizes) texts.push_back(request_text(size));
  std::vector<double> per_byte[3];
  auto run = [&](std::size_t i) {
    auto frames = bench.large.frames(texts[i]);
    auto start = Clock::now();
    bench.receive(std::move(frames));
    per_byte[i].push_back(seconds_since(start) / static_cast<double>(texts[i].size()));
  };
  bench_support::alternate(
      state, [&] { run(0); }, [&] { run(1); }, [&] { run(2); });
  auto base = bench_support::median(per_byte[0]);
  g_at_32 = bench_support::median(per_byte[1]) / base;
  g_at_64 = bench_support::median(per_byte[2]) / base;
  state.counters["ns_per_byte_1MiB"] = base * 1e9;
  state.counters["over_1MiB_32MiB"] = g_at_32;
  state.counters["over_1MiB_64MiB"] = g_at_64;
}

double g_p50_ms = 0, g_p99_ms = 0, g_max_ms = 0;

// The other screen's ping goes in after every 16th frame of the large sender's; its
// pong is waited for (the relay writer's queue read as a socket writer would) before the
// next frame goes in, as the relay client would have gone on with the next message.
void BM_OtherScreen(benchmark::State& state) {
  Bench bench;
  auto text = request_text(std::size_t{60} << 20);
  std::string ping = R"({"t":"ping"})";
  std::vector<double> waits;
  for (auto _ : state) {
    auto frames = bench.large.frames(text);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      handle_channel_frame(*bench.host, std::move(frames[i]));
      if (i % 16 != 15) continue;
      auto start = Clock::now();
      handle_channel_frame(*bench.host, std::move(bench.other.frames(ping)[0]));
      for (bool pong = false; !pong;) {
        auto item = bench.outgoing->try_recv();
        if (!item) continue;
        auto* frame = std::get_if<SocketMessage::Binary>(&item->value);
        pong = frame && frame_connection_id(frame->bytes) == bench.other.cid;
      }
      waits.push_back(seconds_since(start) * 1e3);
    }
    bench.app->wait_for(++bench.received);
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

// A socket hands the host one frame at a time, each freed once handled, so the heap
// stays level; here a message's frames are made before its run and freed one after
// another, which would make glibc hand the heap back to the kernel in the timed part.
// The heap keeps what is freed, and buffers up to 32 MiB come from it, as glibc's own
// threshold comes to give them in a process that has handled large messages before.
void hold_freed_memory() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
}

void print_summary() {
  auto ratio = [](std::int64_t size) {
    auto found = g_medians.find(size);
    return found == g_medians.end() ? 0.0 : found->second.bare_s / found->second.ours_s;
  };
  std::printf(
      "receiving a request over bare AES-256-GCM opening, medians of alternating rounds: 1 MiB %.2f, 32 MiB %.2f, "
      "64 MiB %.2f (aim at least 0.5)\n",
      ratio(1 << 20), ratio(32 << 20), ratio(static_cast<std::int64_t>(kChannelMessageMax)));
  std::printf(
      "receiving a request, time per byte over 1 MiB's, medians of alternating rounds: 32 MiB %.2f, 64 MiB %.2f "
      "(aim: flat, at most 1.25)\n",
      g_at_32, g_at_64);
  std::printf(
      "another screen's ping while 60 MiB requests come in: p50 %.2f ms, p99 %.2f ms (aim under 300), longest %.2f ms "
      "(aim under 1000)\n",
      g_p50_ms, g_p99_ms, g_max_ms);
}

}  // namespace
}  // namespace relaykit

BENCHMARK(relaykit::BM_Receive)
    ->Arg(1 << 20)
    ->Arg(32 << 20)
    ->Arg(static_cast<std::int64_t>(relaykit::kChannelMessageMax))
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK(relaykit::BM_PerByte)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(relaykit::BM_OtherScreen)->Unit(benchmark::kMillisecond)->Iterations(4);

int main(int argc, char** argv) {
  relaykit::hold_freed_memory();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  relaykit::print_summary();
  return 0;
}
