// Channel key agreement: the host's side of the screen's "hs1" handshake. Four
// ephemeral-static ECDH secrets, a salt over both sides' keys, nonces and ids, and
// HKDF-SHA256 into one AES-256-GCM key per direction.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "crypto/aead.h"
#include "crypto/hash.h"
#include "crypto/p256.h"
#include "crypto/secret.h"

namespace relaykit {

constexpr std::string_view kHostToScreen = "h2c";
constexpr std::string_view kScreenToHost = "c2h";
constexpr std::size_t kChannelNonceSize = 16;

// The key state of one established channel. Counters name the next frame each way.
struct ChannelKeys {
  // `okm` is the 64 bytes of derive_channel_keys: screen-to-host key first.
  explicit ChannelKeys(ByteView okm);

  std::string_view send_label = kHostToScreen;
  std::string_view receive_label = kScreenToHost;
  Aes256Gcm send_key;
  Aes256Gcm receive_key;
  std::uint64_t send_counter = 0;
  std::uint64_t receive_counter = 0;
};

// 64 bytes of HKDF-SHA256 with the info "zr-chan-v1 keys".
SecretBytes derive_channel_keys(ByteView salt, ByteView input_key_material);

Digest channel_salt(ByteView screen_static, ByteView host_static, ByteView screen_ephemeral, ByteView host_ephemeral,
                    ByteView screen_nonce, ByteView host_nonce, std::string_view host_id, std::string_view screen_id);

struct AcceptedChannel {
  ChannelKeys keys;
  std::string e;  // base64url of the host's ephemeral public key, for "hs2"
  std::string n;  // base64url of the host's channel nonce, for "hs2"
};

// The host's handshake computation over the texts of "hs1" and the stored screen key.
// The failure's detail is for diagnosis only and is never sent.
std::expected<AcceptedChannel, std::string> accept_channel(const KeyPair& host, std::string_view screen_static_key,
                                                           std::string_view e, std::string_view n,
                                                           std::string_view host_id, std::string_view screen_id);

// The same with the host's ephemeral key and channel nonce given instead of drawn.
std::expected<AcceptedChannel, std::string> accept_channel_with(const KeyPair& host, const KeyPair& ephemeral,
                                                                ByteView host_nonce, std::string_view screen_static_key,
                                                                std::string_view e, std::string_view n,
                                                                std::string_view host_id, std::string_view screen_id);

}  // namespace relaykit
