// What the host's fuzz targets share: a started host whose relay link is an
// in-memory queue and whose store is in memory, made afresh for each input from
// one fixed state (a registered host with one paired screen, keys fixed so that
// seeds can carry them), and an application that answers at once.
//
// The runtime has one thread: once the calling thread has run a task there
// after an input (settle), every task the input started has run as far as it
// can without new input.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "asyncrt/runtime.h"
#include "asyncrt/unbounded.h"
#include "crypto/encoding.h"
#include "crypto/host_key.h"
#include "crypto/p256.h"
#include "fuzz_support/check.h"
#include "host/host.h"
#include "host/store.h"
#include "host/testing/memory_store.h"

namespace relaykit::fuzzing {

inline constexpr std::string_view kHostId = "host-1";
inline constexpr std::string_view kScreenId = "tab-1";
inline constexpr std::string_view kProduct = "lumareth";

// A P-256 key from a fixed scalar (1 ‖ 30 zero bytes ‖ `n`).
inline KeyPair fixed_key(std::uint8_t n) {
  Bytes scalar(32, 0);
  scalar[0] = 1;
  scalar[31] = n;
  auto key = KeyPair::from_private(scalar);
  FUZZ_CHECK(key.has_value());
  return std::move(*key);
}

// The paired screen's channel key and decision-signing key.
inline const KeyPair& screen_key() {
  static const KeyPair key = fixed_key(2);
  return key;
}
inline const KeyPair& screen_signing_key() {
  static const KeyPair key = fixed_key(3);
  return key;
}

// Answers every request with 200, its method and path in "x-seen" and its body back;
// refuses a stream whose path ends in "/refuse" and greets every other one with "hi".
class ImmediateApp final : public AppHandler {
 public:
  asyncrt::Task<AnsweredRequest> request(RemoteScreen, ScreenRequest request, HeaderList headers) override {
    headers.emplace_back("x-seen", request.method + " " + request.path);
    co_return AnsweredRequest{ScreenAnswer{request.body.value_or(Bytes{}), "text/plain", 200}, std::move(headers)};
  }
  asyncrt::Task<OpenedStream> open_stream(RemoteScreen, std::string path, StreamAccounts accounts) override {
    if (path.ends_with("/refuse")) co_return StreamRefusal{4000, "refused"};
    auto [stream, ends] = stream_queues(accounts);
    (void)ends.to_host.send(StreamMessage{StreamMessage::Text{"hi"}});
    std::lock_guard lock(mutex_);
    held_.push_back(std::move(ends));
    co_return std::move(stream);
  }
  // Ends every stream from the application's side.
  void end_streams() {
    std::lock_guard lock(mutex_);
    held_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<AppStreamEnds> held_;
};

inline asyncrt::Runtime& fuzz_runtime() {
  static auto* runtime = new asyncrt::Runtime(1);  // never joined: the process ends with it
  return *runtime;
}

inline HostState initial_state() {
  static const HostState state = [] {
    HostState s;
    s.key = host_key_value(fixed_key(1));
    s.registration = Registration{"https://relay.invalid", std::string(kHostId), "secret", "owner"};
    Screen screen;
    screen.id = kScreenId;
    screen.name = "Tab";
    screen.platform = "ios";
    screen.pub = encode_base64url(screen_key().public_key());
    screen.signing_key = encode_base64url(screen_signing_key().public_key());
    screen.paired_at = 1'700'000'000'000;
    s.screens.push_back(screen);
    Screen other = screen;
    other.id = "tab-2";
    other.name = "Other";
    other.pub = encode_base64url(fixed_key(4).public_key());
    other.signing_key.reset();
    s.screens.push_back(other);
    return s;
  }();
  return state;
}

// One host for one input.
class HostRun {
 public:
  HostRun() {
    HostConfig config;
    config.relay = "https://relay.invalid";
    config.product = kProduct;
    config.name = "desk";
    config.platform = "linux";
    config.store = std::make_shared<testing::MemoryStore>(initial_state());
    config.app = app_;
    config.start_disabled = true;  // the relay client stays idle: the input is the relay
    config.screens_may_list = true;
    config.screens_may_remove = true;
    config.decision_ttl_max_ms = 86'400'000;
    config.pending_pairings_max = 4;
    config.pairing_ttl = std::chrono::milliseconds(100);  // the expiry timers of past inputs end soon
    config.log_limit = 16;
    auto started = start_relay_host(std::move(config), fuzz_runtime().executor());
    FUZZ_CHECK(started.has_value());
    host = *started;
    auto [writer, receiver] = outgoing_queue();
    outgoing.emplace(std::move(receiver));
    host->with_link([&](RelayLink& link) { link.writer = writer; });
  }
  ~HostRun() {
    app_->end_streams();
    settle();
    stop_host(*host);
    settle();
  }
  HostRun(const HostRun&) = delete;
  HostRun& operator=(const HostRun&) = delete;

  // Lets every task the input started run as far as it can.
  void settle() {
    for (int i = 0; i < 3; ++i) fuzz_runtime().block_on([]() -> asyncrt::Task<void> { co_return; }());
  }

  // What the host has queued on the relay link since the last call.
  std::vector<SocketMessage> sent() {
    std::vector<SocketMessage> out;
    while (auto message = outgoing->try_recv()) out.push_back(std::move(*message));
    return out;
  }

  std::shared_ptr<Host> host;
  std::optional<OutgoingReceiver> outgoing;

 private:
  std::shared_ptr<ImmediateApp> app_ = std::make_shared<ImmediateApp>();
};

}  // namespace relaykit::fuzzing
