/*
 * Computes the host's half of the handshake and turns it into ready channel keys. The screen's
 * texts are decoded, four ECDH secrets are joined in a fixed order, and a salt over both sides'
 * public values binds the result to this exchange. HKDF stretches that to 64 bytes, which are
 * split into one key per direction. Both sides must use the same order of secrets and salt parts,
 * or their keys differ.
 */
#include "crypto/channel.h"

#include <algorithm>
#include <array>

#include "crypto/encoding.h"
#include "crypto/random.h"

namespace relaykit {

namespace {
constexpr std::string_view kSaltLabel = "zr-chan-v1";
constexpr std::string_view kKeysInfo = "zr-chan-v1 keys";
constexpr std::size_t kKeySize = 32;
}  // namespace

// `okm` must hold at least 64 bytes: bytes 0 to 31 become the receive key and bytes 32 to 63 the
// send key. A peer has to take the halves the other way round.
ChannelKeys::ChannelKeys(ByteView okm) : send_key(okm.subspan(kKeySize, kKeySize)), receive_key(okm.first(kKeySize)) {}

SecretBytes derive_channel_keys(ByteView salt, ByteView input_key_material) {
  // 64 bytes are well within what HKDF-SHA256 gives.
  return *hkdf_sha256(salt, input_key_material, bytes_of(kKeysInfo), 2 * kKeySize);
}

Digest channel_salt(ByteView screen_static, ByteView host_static, ByteView screen_ephemeral, ByteView host_ephemeral,
                    ByteView screen_nonce, ByteView host_nonce, std::string_view host_id, std::string_view screen_id) {
  // The parts are hashed without lengths, so the line break between the ids keeps "ab" with "c"
  // apart from "a" with "bc".
  return sha256_parts({bytes_of(kSaltLabel), screen_static, host_static, screen_ephemeral, host_ephemeral, screen_nonce,
                       host_nonce, bytes_of(host_id), bytes_of("\n"), bytes_of(screen_id)});
}

std::expected<AcceptedChannel, std::string> accept_channel_with(const KeyPair& host, const KeyPair& ephemeral,
                                                                ByteView host_nonce, std::string_view screen_static_key,
                                                                std::string_view e, std::string_view n,
                                                                std::string_view host_id, std::string_view screen_id) {
  auto screen_static = decode_base64url(screen_static_key);
  auto screen_ephemeral = decode_base64url(e);
  auto screen_nonce = decode_base64url(n);
  if (!screen_static || !screen_ephemeral || !screen_nonce) return std::unexpected(std::string("bad base64url"));
  if (screen_nonce->size() != kChannelNonceSize)
    return std::unexpected(std::string("the channel nonce is not 16 bytes"));

  const Bytes& s = *screen_static;
  const Bytes& eph = *screen_ephemeral;
  // Static and ephemeral keys are paired in all four ways. Each call also validates the peer's
  // point, so a malformed key surfaces here as a missing result.
  auto dh1 = ecdh_p256(host, eph);
  auto dh2 = ecdh_p256(ephemeral, s);
  auto dh3 = ecdh_p256(ephemeral, eph);
  auto dh4 = ecdh_p256(host, s);
  if (!dh1 || !dh2 || !dh3 || !dh4) return std::unexpected(std::string("bad public key"));

  SecretBytes input_key_material(4 * 32);
  auto out = input_key_material.data();
  // Four secrets of 32 bytes fill the 128-byte buffer exactly; reordering them would change the
  // derived keys.
  for (const SecretBytes* part : {&*dh1, &*dh2, &*dh3, &*dh4}) out = std::copy_n(part->data(), 32, out);

  auto salt =
      channel_salt(s, host.public_key(), eph, ephemeral.public_key(), *screen_nonce, host_nonce, host_id, screen_id);
  auto okm = derive_channel_keys(salt, input_key_material.view());
  return AcceptedChannel{ChannelKeys(okm.view()), encode_base64url(ephemeral.public_key()),
                         encode_base64url(host_nonce)};
}

std::expected<AcceptedChannel, std::string> accept_channel(const KeyPair& host, std::string_view screen_static_key,
                                                           std::string_view e, std::string_view n,
                                                           std::string_view host_id, std::string_view screen_id) {
  // The ephemeral scalar lives in `ephemeral` and is wiped when it goes out of scope.
  auto ephemeral = KeyPair::generate();
  // With a fresh nonce and ephemeral key, a repeated "hs1" yields new keys, so counters restarting
  // at 0 do not reuse a GCM nonce under an old key.
  std::array<std::uint8_t, kChannelNonceSize> host_nonce;
  secure_random(host_nonce);
  return accept_channel_with(host, ephemeral, host_nonce, screen_static_key, e, n, host_id, screen_id);
}

}  // namespace relaykit
