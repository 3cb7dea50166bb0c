// A started host whose relay link is an in-memory queue, and the screen's side of
// pairing and of the channel computed in the test with relaykit's own primitives (the
// Node fake screen cross-checks them end to end).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "asyncrt/unbounded.h"
#include "crypto/channel.h"
#include "crypto/encoding.h"
#include "crypto/fingerprint.h"
#include "crypto/frame.h"
#include "crypto/random.h"
#include "host/channel_frames.h"
#include "host/file_store.h"
#include "host/host.h"
#include "host/pairing_exchange.h"
#include "host/relay_dispatch.h"
#include "test_support/temp_folder.h"
#include "test_support/wait_until.h"

namespace relaykit::testing {

using common::json::Value;

inline Value object(std::initializer_list<std::pair<const char*, Value>> members) {
  Value out = Value::object();
  for (const auto& [key, value] : members) out[key] = value;
  return out;
}

// One screen: its static key, and once a handshake ran, both directions' keys.
struct ScreenSide {
  explicit ScreenSide(std::string id = "", std::uint32_t cid = 0) : id(std::move(id)), cid(cid) {}
  std::string id;
  std::uint32_t cid = 0;
  KeyPair key = KeyPair::generate();
  Bytes pair_nonce = secure_random_bytes(32);
  std::optional<ChannelKeys> keys;  // the screen's view: seals with receive_key ("c2h")
  std::uint64_t send_counter = 0;

  std::string pk() const { return encode_base64url(key.public_key()); }

  // The screen's half of "hs1"/"hs2": returns the "hs1" members; finish() derives keys.
  KeyPair ephemeral = KeyPair::generate();
  Bytes channel_nonce = secure_random_bytes(16);
  Value hs1() const {
    return object({{"op", "hs1"},
                   {"cid", cid},
                   {"e", encode_base64url(ephemeral.public_key())},
                   {"n", encode_base64url(channel_nonce)}});
  }
  void finish(const Value& hs2, ByteView host_public, std::string_view host_id) {
    auto host_ephemeral = *decode_base64url(hs2.at("e").get<std::string>());
    auto host_nonce = *decode_base64url(hs2.at("n").get<std::string>());
    auto dh1 = *ecdh_p256(ephemeral, host_public);
    auto dh2 = *ecdh_p256(key, host_ephemeral);
    auto dh3 = *ecdh_p256(ephemeral, host_ephemeral);
    auto dh4 = *ecdh_p256(key, host_public);
    Bytes ikm;
    for (const auto* dh : {&dh1, &dh2, &dh3, &dh4}) ikm.insert(ikm.end(), dh->view().begin(), dh->view().end());
    auto salt = channel_salt(key.public_key(), host_public, ephemeral.public_key(), host_ephemeral, channel_nonce,
                             host_nonce, host_id, id);
    keys.emplace(derive_channel_keys(salt, ikm).view());
    send_counter = 0;
  }

  Bytes frame(ByteView plaintext) { return frame_at(send_counter++, plaintext); }
  Bytes frame_at(std::uint64_t counter, ByteView plaintext) {
    return seal_frame_at(keys->receive_key, kScreenToHost, counter, cid, plaintext);
  }
  Bytes message_piece(std::uint8_t kind, std::string_view text) {
    Bytes plain{kind};
    plain.insert(plain.end(), text.begin(), text.end());
    return frame(plain);
  }
  // Opens a frame the host sent, with the host's send key and "h2c".
  std::optional<Bytes> open(Bytes frame, std::uint64_t expected_counter) {
    ChannelKeys view(Bytes(64, 0));
    view.receive_key = Aes256Gcm(keys->send_key.key());
    view.receive_label = kHostToScreen;
    view.receive_counter = expected_counter;
    auto opened = open_frame(view, frame);
    if (!opened) return std::nullopt;
    return Bytes(opened->begin(), opened->end());
  }
};

class RelayFixture : public ::testing::Test {
 protected:
  test_support::TempFolder dir;
  std::shared_ptr<Store> store = std::make_shared<FileStore>(dir.path() / "remote");
  asyncrt::Runtime rt{2};
  std::shared_ptr<Host> host;
  std::optional<OutgoingReceiver> outgoing;
  std::optional<asyncrt::BroadcastReceiver<HostEvent>> events;
  std::uint64_t host_frames_seen = 0;
  // Text of a host message whose last piece has not been queued yet: a long answer's
  // pieces are queued as they are written, so a look may come between them.
  std::string host_pieces_pending;

  virtual HostConfig config() {
    HostConfig c;
    c.name = "desk";
    c.platform = "linux";
    c.store = store;
    c.start_disabled = true;  // the relay client stays idle; the test is the relay
    return c;
  }

  void start() {
    auto started = start_relay_host(config(), rt.executor());
    ASSERT_TRUE(started.has_value());
    host = *started;
    auto [writer, receiver] = outgoing_queue();
    outgoing.emplace(std::move(receiver));
    events.emplace(subscribe_host_events(*host));
    host->with_link([&](RelayLink& link) { link.writer = writer; });
  }
  void SetUp() override { start(); }

  void relay(const Value& message) { handle_relay_message(*host, common::json::write(message)); }
  void open(const ScreenSide& screen, Value info = Value()) {
    auto message = object({{"op", "open"}, {"cid", screen.cid}, {"device", screen.id}});
    if (!info.is_null()) message["info"] = info;
    relay(message);
  }
  void close(const ScreenSide& screen) { relay(object({{"op", "close"}, {"cid", screen.cid}})); }

  // What the host has queued since the last call, text messages and frames apart.
  std::vector<Value> sent() {
    drain();
    return std::exchange(texts_, {});
  }
  std::vector<Bytes> sent_frames() {
    drain();
    return std::exchange(frames_, {});
  }
  Value only_sent() {
    auto messages = sent();
    EXPECT_EQ(messages.size(), 1u) << (messages.empty() ? "" : common::json::write(Value(messages)));
    return messages.empty() ? Value() : messages.front();
  }
  std::vector<HostEvent> drain_events() {
    std::vector<HostEvent> out;
    while (auto event = events->try_recv()) out.push_back(std::move(*event));
    return out;
  }

  // "pair" and "pair-nonce" for a screen whose connection is open; returns the request.
  PairingRequest request_pairing(ScreenSide& screen, const std::string& name = "Tab") {
    relay(object({{"op", "pair"},
                  {"cid", screen.cid},
                  {"pk", screen.pk()},
                  {"device", screen.id},
                  {"name", name},
                  {"platform", "ios"}}));
    auto commit = only_sent();
    EXPECT_EQ(commit["op"], "pair-commit");
    relay(object({{"op", "pair-nonce"}, {"cid", screen.cid}, {"n", encode_base64url(screen.pair_nonce)}}));
    auto reveal = only_sent();
    EXPECT_EQ(reveal["op"], "pair-reveal");
    for (auto& event : drain_events()) {
      if (auto* requested = std::get_if<HostEvent::PairingRequested>(&event.value)) return requested->request;
    }
    ADD_FAILURE() << "no pairing request";
    return {};
  }

  // Open, pair and allow; the screen is then stored.
  void pair(ScreenSide& screen) {
    open(screen);
    auto request = request_pairing(screen);
    EXPECT_TRUE(on_pairing_answer(*host, request.id, PairingAnswer::Allow));
    sent();
    drain_events();
  }

  // Handshake on a paired screen's connection; the keys are then on both sides.
  void handshake(ScreenSide& screen) {
    relay(screen.hs1());
    auto hs2 = only_sent();
    ASSERT_EQ(hs2["op"], "hs2");
    screen.finish(hs2, host->key.public_key(), registered_host_id(*host).value_or(""));
    sent_frames();  // sealed under the keys before
    host_frames_seen = 0;
    host_pieces_pending.clear();
  }

  // The JSON messages in host frames, opened in order with consecutive counters.
  std::vector<Value> channel_messages(ScreenSide& screen) {
    std::vector<Value> out;
    auto& pending = host_pieces_pending;
    for (auto& frame : sent_frames()) {
      auto plain = screen.open(frame, host_frames_seen++);
      if (!plain) {
        ADD_FAILURE() << "a host frame does not open";
        continue;
      }
      pending.append(plain->begin() + 1, plain->end());
      if ((*plain)[0] == kPieceLast) {
        auto message = common::json::read(pending);
        if (message) {
          out.push_back(std::move(*message));
        } else {
          ADD_FAILURE() << "pieces do not make a message";
        }
        pending.clear();
      }
    }
    return out;
  }

 private:
  std::vector<Value> texts_;
  std::vector<Bytes> frames_;
  void drain() {
    // Messages of several pieces are read on the runtime: wait until they are handled.
    EXPECT_TRUE(test_support::wait_until([&] { return channel_inboxes_idle(*host); }, std::chrono::seconds(20)));
    while (auto item = outgoing->try_recv()) {
      if (auto* text = std::get_if<SocketMessage::Text>(&item->value))
        texts_.push_back(*common::json::read(text->text));
      if (auto* binary = std::get_if<SocketMessage::Binary>(&item->value)) frames_.push_back(std::move(binary->bytes));
    }
  }
};

// Waits for a condition that another thread or task makes true.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return test_support::wait_until(std::move(condition), limit);
}

}  // namespace relaykit::testing
