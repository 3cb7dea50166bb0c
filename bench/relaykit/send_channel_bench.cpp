// Sealed-message throughput of send_channel_message for JSON messages of 1 MiB and 32 MiB,
// next to bare OpenSSL AES-256-GCM sealing the same text in the same piece sizes into
// fresh buffers. The "ratio" counter is the bare time over relaykit's (aim: at least 0.8).
// BM_SendChannelMessage includes writing the JSON text; BM_SendChannelText starts from the
// written text (the cutting, sealing and queueing alone).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "crypto/random.h"
#include "host/channel_frames.h"
#include "host/file_store.h"
#include "host/host.h"

namespace relaykit {
namespace {

constexpr std::size_t kPiece = 196'608;

// The same sealing done with EVP directly.
struct BareGcm {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::uint64_t counter = 0;
  explicit BareGcm(ByteView key) { EVP_EncryptInit_ex2(ctx, EVP_aes_256_gcm(), key.data(), nullptr, nullptr); }
  ~BareGcm() { EVP_CIPHER_CTX_free(ctx); }
  void seal_all(ByteView text) {
    for (std::size_t offset = 0; offset < text.size(); offset += kPiece) {
      auto length = std::min(kPiece, text.size() - offset);
      std::uint8_t iv[12] = {};
      for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
      ++counter;
      Bytes out(length + 16);
      int n = 0;
      EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr);
      EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const std::uint8_t*>("h2c"), 3);
      EVP_EncryptUpdate(ctx, out.data(), &n, text.data() + offset, static_cast<int>(length));
      EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + length);
      benchmark::DoNotOptimize(out.data());
    }
  }
};

// A host with one keyed screen connection and an in-memory relay writer.
struct Bench {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("relaykit-bench-" + std::to_string(getpid()));
  asyncrt::Runtime rt{1};
  std::shared_ptr<Host> host;
  std::shared_ptr<ScreenConnection> connection = std::make_shared<ScreenConnection>(1, "screen", nullptr);
  std::optional<asyncrt::UnboundedReceiver<SocketMessage>> outgoing;

  Bench() {
    HostConfig config;
    config.store = std::make_shared<FileStore>(dir);
    config.start_disabled = true;
    host = *start_relay_host(config, rt.executor());
    connection->keys.emplace(secure_random_bytes(64));
    auto [writer, receiver] = asyncrt::unbounded_channel<SocketMessage>();
    outgoing.emplace(std::move(receiver));
    std::lock_guard lock(host->link_mutex);
    host->link.writer = writer;
    host->link.connections[1] = connection;
  }
  ~Bench() {
    host.reset();
    std::filesystem::remove_all(dir);
  }
  void drop_sent() {
    while (outgoing->try_recv()) {
    }
  }
};

template <class F>
double seconds_for(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <bool kWriteJson>
void BM_Send(benchmark::State& state) {
  Bench bench;
  auto size = static_cast<std::size_t>(state.range(0));
  common::json::Value message = common::json::Value::object();
  message["t"] = "res";
  message["b"] = std::string(size, 'Q');  // a base64 body: nothing to escape
  auto text = common::json::write(message);
  BareGcm bare(bench.connection->keys->send_key.key());
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    ours += seconds_for([&] {
      if constexpr (kWriteJson) {
        send_channel_message(*bench.host, *bench.connection, message);
      } else {
        send_channel_text(*bench.host, *bench.connection, text);
      }
      bench.drop_sent();
    });
    theirs += seconds_for([&] { bare.seal_all(bytes_of(text)); });
  }
  double megabytes = static_cast<double>(state.iterations()) * static_cast<double>(text.size()) / 1e6;
  state.counters["relaykit_MBps"] = megabytes / ours;
  state.counters["openssl_MBps"] = megabytes / theirs;
  state.counters["ratio"] = theirs / ours;
}
void BM_SendChannelMessage(benchmark::State& state) { BM_Send<true>(state); }
void BM_SendChannelText(benchmark::State& state) { BM_Send<false>(state); }
BENCHMARK(BM_SendChannelMessage)->Arg(1 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendChannelText)->Arg(1 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace relaykit

BENCHMARK_MAIN();
