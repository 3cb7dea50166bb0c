// The encrypted channel and the multiplexer: an input is a list of frames a
// paired screen sends once its handshake has run. Each item is a two-byte
// big-endian length and that many bytes: a piece the screen seals with its next
// counter, or, with the length's top bit set, raw bytes handed over as a whole
// wire frame. What must hold: every frame the host sends opens with the host's
// key at consecutive counters, its pieces are of the three kinds and make
// whole JSON objects naming their type, and what it tells the relay is JSON.
#include "crypto/channel.h"
#include "crypto/encoding.h"
#include "crypto/frame.h"
#include "fuzz_host.h"
#include "host/channel_frames.h"
#include "host/relay_dispatch.h"

namespace {

using common::json::Value;
using namespace relaykit;

constexpr std::uint32_t kCid = 7;

// The screen's side of the channel.
struct ScreenSide {
  std::optional<ChannelKeys> keys;  // the screen's view: seals with receive_key ("c2h")
  std::uint64_t send_counter = 0;
  std::uint64_t host_counter = 0;
  std::string pending;  // the pieces of the host's message so far

  // Opens the channel; false when the host did not answer "hs2".
  bool handshake(fuzzing::HostRun& run) {
    static const KeyPair ephemeral = fuzzing::fixed_key(5);
    const Bytes nonce(kChannelNonceSize, 9);
    handle_relay_message(*run.host,
                         common::json::write(Value{{"op", "open"}, {"cid", kCid}, {"device", fuzzing::kScreenId}}));
    handle_relay_message(*run.host, common::json::write(Value{{"op", "hs1"},
                                                              {"cid", kCid},
                                                              {"e", encode_base64url(ephemeral.public_key())},
                                                              {"n", encode_base64url(nonce)}}));
    std::optional<Value> hs2;
    for (auto& message : run.sent())
      if (auto* text = std::get_if<SocketMessage::Text>(&message.value)) hs2 = common::json::read(text->text).value();
    if (!hs2 || hs2->value("op", "") != "hs2") return false;
    auto host_ephemeral = *decode_base64url(hs2->at("e").get<std::string>());
    auto host_nonce = *decode_base64url(hs2->at("n").get<std::string>());
    const KeyPair& own = fuzzing::screen_key();
    auto host_public = run.host->key.public_key();
    Bytes ikm;
    for (auto dh : {ecdh_p256(ephemeral, host_public), ecdh_p256(own, host_ephemeral),
                    ecdh_p256(ephemeral, host_ephemeral), ecdh_p256(own, host_public)})
      ikm.insert(ikm.end(), dh->view().begin(), dh->view().end());
    auto salt = channel_salt(own.public_key(), host_public, ephemeral.public_key(), host_ephemeral, nonce, host_nonce,
                             fuzzing::kHostId, fuzzing::kScreenId);
    keys.emplace(derive_channel_keys(salt, ikm).view());
    return true;
  }

  Bytes seal(ByteView plaintext) {
    return seal_frame_at(keys->receive_key, kScreenToHost, send_counter++, kCid, plaintext);
  }

  // Every frame and message the host sent since the last call.
  void check(fuzzing::HostRun& run) {
    ChannelKeys view(Bytes(64, 0));
    view.receive_key = Aes256Gcm(keys->send_key.key());
    view.receive_label = kHostToScreen;
    for (auto& message : run.sent()) {
      if (auto* text = std::get_if<SocketMessage::Text>(&message.value)) {
        auto value = common::json::read(text->text);
        FUZZ_CHECK(value && value->is_object() && value->contains("op"));
        continue;
      }
      auto* binary = std::get_if<SocketMessage::Binary>(&message.value);
      if (!binary) continue;
      FUZZ_CHECK(frame_connection_id(binary->bytes) == kCid);
      view.receive_counter = host_counter++;
      auto plain = open_frame(view, binary->bytes);
      FUZZ_CHECK(plain.has_value() && !plain->empty());
      std::uint8_t kind = (*plain)[0];
      FUZZ_CHECK(kind <= kPieceStream);
      FUZZ_CHECK(plain->size() - 1 <= kPieceMax + (kind == kPieceStream ? 4 : 0));
      if (kind == kPieceStream) {
        FUZZ_CHECK(plain->size() >= 5);
        continue;
      }
      pending.append(plain->begin() + 1, plain->end());
      if (kind == kPieceLast) {
        auto value = common::json::read(pending);
        FUZZ_CHECK(value && value->is_object());
        auto type = value->find("t");
        FUZZ_CHECK(type != value->end() && type->is_string());
        pending.clear();
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::HostRun run;
  ScreenSide screen;
  FUZZ_CHECK(screen.handshake(run));
  ByteView input(data, size);
  while (input.size() >= 2) {
    std::size_t length = (std::size_t{input[0]} << 8) | input[1];
    bool raw = length & 0x8000;
    length = std::min(length & 0x7fff, input.size() - 2);
    ByteView item = input.subspan(2, length);
    input = input.subspan(2 + length);
    handle_channel_frame(*run.host, raw ? Bytes(item.begin(), item.end()) : screen.seal(item));
    run.settle();
    screen.check(run);
  }
  return 0;
}
