// The cost of sending one large message through the channel, next to bare OpenSSL
// AES-256-GCM sealing the same text in the same pieces into fresh buffers:
//   send_channel_message  a JSON value {"b": text, "t": "res"};
//   a binary answer       a "res" written from a binary answer straight into the pieces
//                         (its body in base64), as a screen's large fetch is answered;
//   send_channel_text     the written text (cutting, sealing, queueing).
// BM_Send: each round sends through relaykit on a warm heap, sends on a cold heap and
// seals bare, in turn, the order rotating every round, so that a change of the machine's
// load hits all three; the figures are medians of the rounds. "ratio" is bare time over
// relaykit's on the warm heap (aim: at least 0.5 at 1 MiB and at 32 MiB); "cold_ratio"
// the same when every frame's pages are faulted in afresh, as happens when the allocator
// has handed the previous message's frames back to the kernel (every frame of a message
// is queued before the first is written), beside the page faults per MiB.
// BM_PerByte: each round sends 1, 32 and 64 MiB through relaykit in turn, the order
// rotating; relaykit's time per byte at 32 and 64 MiB over 1 MiB's (aim: flat, at most
// 1.25), medians of the rounds.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "../alternating.h"
#include "common/heap_settings.h"
#include "crypto/random.h"
#include "host/channel_frames.h"
#include "host/file_store.h"
#include "host/host.h"
#include "mux/channel_answer.h"

namespace relaykit {
namespace {

constexpr std::size_t kPiece = kPieceMax;

// The same sealing done with EVP directly: the piece's kind byte and its text, sealed into
// a fresh buffer per piece, left unfilled as relaykit leaves its frames.
struct BareGcm {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::uint64_t counter = 0;
  explicit BareGcm(ByteView key) { EVP_EncryptInit_ex2(ctx, EVP_aes_256_gcm(), key.data(), nullptr, nullptr); }
  ~BareGcm() { EVP_CIPHER_CTX_free(ctx); }
  void seal_all(ByteView text) {
    std::size_t offset = 0;
    do {
      auto length = std::min(kPiece, text.size() - offset);
      std::uint8_t iv[12] = {};
      for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
      ++counter;
      auto out = std::make_unique_for_overwrite<std::uint8_t[]>(1 + length + 16);
      std::uint8_t kind = offset + length == text.size() ? 0 : 1;
      int n = 0;
      EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr);
      EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const std::uint8_t*>("h2c"), 3);
      EVP_EncryptUpdate(ctx, out.get(), &n, &kind, 1);
      EVP_EncryptUpdate(ctx, out.get() + 1, &n, text.data() + offset, static_cast<int>(length));
      EVP_EncryptFinal_ex(ctx, out.get() + 1 + length, &n);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.get() + 1 + length);
      benchmark::DoNotOptimize(out.get());
      offset += length;
    } while (offset < text.size());
  }
};

// A host with one keyed screen connection and an in-memory relay writer.
struct Bench {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("relaykit-bench-" + std::to_string(getpid()));
  asyncrt::Runtime rt{1};
  std::shared_ptr<Host> host;
  std::shared_ptr<ScreenConnection> connection = std::make_shared<ScreenConnection>(1, "screen", nullptr);
  std::optional<OutgoingReceiver> outgoing;

  Bench() {
    HostConfig config;
    config.store = std::make_shared<FileStore>(dir);
    config.start_disabled = true;
    host = *start_relay_host(config, rt.executor());
    connection->keys.emplace(secure_random_bytes(64));
    auto [writer, receiver] = outgoing_queue();
    outgoing.emplace(std::move(receiver));
    host->with_link([&](RelayLink& link) {
      link.writer = writer;
      link.connections[1] = connection;
    });
  }
  ~Bench() {
    host.reset();
    std::filesystem::remove_all(dir);
  }
  // The frames go as the relay writer would take them, outside the timed part.
  void drop_sent() {
    while (outgoing->try_recv()) {
    }
  }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Text of `size` bytes from the base64 alphabet, as a large body mostly is.
std::string base64_like(std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text(size, 'A');
  auto random = secure_random_bytes(size);
  for (std::size_t i = 0; i < size; ++i) text[i] = kAlphabet[random[i] & 63];
  return text;
}

enum class Path { Message, Answer, Text };

// One message of `size` bytes of text on every path, in the form the path sends it.
struct Message {
  ScreenAnswer answer;
  common::json::Value value;
  std::string text;

  Message(Path path, std::size_t size) {
    constexpr std::string_view kAnswerRest = R"({"b":"","b64":true,"id":1,"s":200,"t":"res"})";
    common::StringSink sink(text);
    if (path == Path::Answer) {
      answer = ScreenAnswer{secure_random_bytes((size - kAnswerRest.size()) / 4 * 3), std::nullopt, 200};
      write_channel_answer(1, answer, {}, true, sink);
    } else {
      value = common::json::Value{{"t", "res"}};
      value["b"] = base64_like(size - std::string_view(R"({"b":"","t":"res"})").size());
      common::json::write_to(value, sink);
    }
  }
};

void send(Bench& bench, Path path, const Message& message) {
  switch (path) {
    case Path::Message:
      return send_channel_message(*bench.host, *bench.connection, message.value);
    case Path::Answer:
      return send_channel_json(*bench.host, *bench.connection,
                               [&](common::TextSink& out) { write_channel_answer(1, message.answer, {}, true, out); });
    case Path::Text:
      return send_channel_text(*bench.host, *bench.connection, message.text);
  }
}

// Page faults of the calling thread so far.
double minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_minflt);
}

struct Medians {
  double ours_s = 0, cold_s = 0, bare_s = 0, bytes = 0, cold_faults = 0;
};
std::map<std::pair<Path, std::int64_t>, Medians> g_medians;

// Where a message's frames come from decides much of its cost: pages the process holds
// already, or pages the kernel must fault in (and clear) afresh. The heap is set up as the
// shell sets it up (common/heap_settings.h: it keeps up to 64 MiB of what is freed), so a
// plain run reuses the pages of the one before ("warm", a host answering large requests
// back to back), and a cold run first hands every free page back to the kernel (the first
// large answer after a quiet spell).

void BM_Send(benchmark::State& state, Path path) {
  Bench bench;
  Message message(path, static_cast<std::size_t>(state.range(0)));
  BareGcm bare(bench.connection->keys->send_key.key());
  std::vector<double> ours, cold, theirs, cold_faults;
  auto timed_send = [&](std::vector<double>& seconds) {
    auto start = std::chrono::steady_clock::now();
    send(bench, path, message);
    seconds.push_back(seconds_since(start));
    bench.drop_sent();
  };
  bench_support::alternate(
      state, [&] { timed_send(ours); },
      [&] {
        malloc_trim(0);
        auto faults_before = minor_faults();
        timed_send(cold);
        cold_faults.push_back(minor_faults() - faults_before);
      },
      [&] {
        auto start = std::chrono::steady_clock::now();
        bare.seal_all(bytes_of(message.text));
        theirs.push_back(seconds_since(start));
      });
  Medians m{bench_support::median(ours), bench_support::median(cold), bench_support::median(theirs),
            static_cast<double>(message.text.size()), bench_support::median(cold_faults)};
  g_medians[{path, state.range(0)}] = m;
  state.counters["relaykit_MBps"] = m.bytes / m.ours_s / 1e6;
  state.counters["cold_MBps"] = m.bytes / m.cold_s / 1e6;
  state.counters["openssl_MBps"] = m.bytes / m.bare_s / 1e6;
  state.counters["ratio"] = m.bare_s / m.ours_s;
  state.counters["cold_ratio"] = m.bare_s / m.cold_s;
  state.counters["cold_faults_per_MiB"] = m.cold_faults / (m.bytes / (1 << 20));
}

// Time per byte at 32 and 64 MiB over 1 MiB's: the three sizes sent in turn in every
// round, the order rotating, each figure the median of its rounds.
struct PerByte {
  double at_32 = 0, at_64 = 0;
};
std::map<Path, PerByte> g_per_byte;

void BM_PerByte(benchmark::State& state, Path path) {
  Bench bench;
  const std::size_t sizes[] = {std::size_t{1} << 20, std::size_t{32} << 20, std::size_t{64} << 20};
  std::vector<Message> messages;
  for (auto size : sizes) messages.emplace_back(path, size);
  std::vector<double> per_byte[3];
  auto run = [&](std::size_t i) {
    auto start = std::chrono::steady_clock::now();
    send(bench, path, messages[i]);
    per_byte[i].push_back(seconds_since(start) / static_cast<double>(messages[i].text.size()));
    bench.drop_sent();
  };
  bench_support::alternate(
      state, [&] { run(0); }, [&] { run(1); }, [&] { run(2); });
  auto base = bench_support::median(per_byte[0]);
  PerByte figures{bench_support::median(per_byte[1]) / base, bench_support::median(per_byte[2]) / base};
  g_per_byte[path] = figures;
  state.counters["ns_per_byte_1MiB"] = base * 1e9;
  state.counters["over_1MiB_32MiB"] = figures.at_32;
  state.counters["over_1MiB_64MiB"] = figures.at_64;
}

constexpr std::pair<Path, const char*> kPaths[] = {
    {Path::Message, "send_channel_message"}, {Path::Answer, "a binary answer"}, {Path::Text, "send_channel_text"}};

void register_benchmarks() {
  for (auto [path, name] : kPaths) {
    auto* b = benchmark::RegisterBenchmark((std::string("BM_Send/") + name).c_str(), BM_Send, path);
    b->Arg(1 << 10)->Arg(1 << 20)->Arg(32 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->MinTime(1.0);
  }
  for (auto [path, name] : kPaths) {
    benchmark::RegisterBenchmark((std::string("BM_PerByte/") + name).c_str(), BM_PerByte, path)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
  }
}

void print_summary() {
  for (auto [path, name] : kPaths) {
    auto at = [&](std::int64_t size) { return g_medians.find({path, size}); };
    if (at(1 << 20) != g_medians.end() && at(32 << 20) != g_medians.end()) {
      auto ratio = [&](std::int64_t size) { return at(size)->second.bare_s / at(size)->second.ours_s; };
      std::printf(
          "%s over bare AES-256-GCM, medians of alternating rounds: 1 KiB %.2f, 1 MiB %.2f (aim at least 0.5), "
          "32 MiB %.2f (aim at least 0.5)",
          name, at(1 << 10) != g_medians.end() ? ratio(1 << 10) : 0.0, ratio(1 << 20), ratio(32 << 20));
      if (at(64 << 20) != g_medians.end()) std::printf(", 64 MiB %.2f", ratio(64 << 20));
      std::printf("\n");
      auto cold = [&](std::int64_t size) { return at(size)->second.bare_s / at(size)->second.cold_s; };
      auto faults_per_mib = [&](std::int64_t size) {
        return at(size)->second.cold_faults / (at(size)->second.bytes / (1 << 20));
      };
      std::printf("  the same on a cold heap: 1 MiB %.2f, 32 MiB %.2f (page faults per MiB: %.0f, %.0f)", cold(1 << 20),
                  cold(32 << 20), faults_per_mib(1 << 20), faults_per_mib(32 << 20));
      if (at(64 << 20) != g_medians.end())
        std::printf(", 64 MiB %.2f (%.0f)", cold(64 << 20), faults_per_mib(64 << 20));
      std::printf("\n");
    }
    if (auto found = g_per_byte.find(path); found != g_per_byte.end()) {
      std::printf(
          "%s time per byte over 1 MiB's, medians of alternating rounds: 32 MiB %.2f, 64 MiB %.2f (aim: flat, at "
          "most 1.25)\n",
          name, found->second.at_32, found->second.at_64);
    }
  }
}

}  // namespace
}  // namespace relaykit

int main(int argc, char** argv) {
  common::keep_heap_for_large_messages();
  relaykit::register_benchmarks();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  relaykit::print_summary();
  return 0;
}
