/*
 * Tests accept_channel by computing the screen's half of the handshake independently and comparing
 * the resulting keys. The fixture sends the screen's static key, ephemeral key and nonce as
 * base64url text; the host's reply brings back its own ephemeral key and nonce. From these,
 * screen_okm repeats the four ECDH exchanges with the screen's private keys and derives 64 bytes,
 * which screen_agrees compares with the keys the host holds.
 */
#include "crypto/channel.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/encoding.h"
#include "crypto/frame.h"
#include "crypto/random.h"

namespace relaykit {
namespace {

// The screen's side of the handshake, from its own secrets and the host's "hs2".
SecretBytes screen_okm(const KeyPair& screen, const KeyPair& screen_ephemeral, ByteView screen_nonce,
                       const PublicKeyBytes& host_static, const AcceptedChannel& hs2, std::string_view host_id,
                       std::string_view screen_id) {
  auto host_ephemeral = *decode_base64url(hs2.e);
  auto host_nonce = *decode_base64url(hs2.n);
  // Room for four 32-byte ECDH secrets, 4 × 32 = 128. Their order below is part of the derivation:
  // swapping two of them gives different keys.
  SecretBytes ikm(128);
  auto out = ikm.data();
  for (auto secret : {ecdh_p256(screen_ephemeral, host_static), ecdh_p256(screen, host_ephemeral),
                      ecdh_p256(screen_ephemeral, host_ephemeral), ecdh_p256(screen, host_static)}) {
    out = std::copy_n(secret->data(), 32, out);
  }
  // The salt binds both static keys, both ephemeral keys, both nonces and both ids, so a
  // difference in any of them shows up as different channel keys.
  auto salt = channel_salt(screen.public_key(), host_static, screen_ephemeral.public_key(), host_ephemeral,
                           screen_nonce, host_nonce, host_id, screen_id);
  return derive_channel_keys(salt, ikm.view());
}

class Handshake : public ::testing::Test {
 protected:
  KeyPair host = KeyPair::generate();
  KeyPair screen = KeyPair::generate();
  KeyPair screen_ephemeral = KeyPair::generate();
  Bytes screen_nonce = secure_random_bytes(16);
  std::string s = encode_base64url(screen.public_key());
  std::string e = encode_base64url(screen_ephemeral.public_key());
  std::string n = encode_base64url(screen_nonce);

  bool screen_agrees(const AcceptedChannel& hs2, const KeyPair& screen_key, std::string_view host_id,
                     std::string_view screen_id) {
    auto okm = screen_okm(screen_key, screen_ephemeral, screen_nonce, host.public_key(), hs2, host_id, screen_id);
    // Directions are named from the host's view: bytes 0 to 31 are the key it receives with, bytes
    // 32 to 63 the key it sends with.
    return std::equal(okm.data(), okm.data() + 32, hs2.keys.receive_key.key().data()) &&
           std::equal(okm.data() + 32, okm.data() + 64, hs2.keys.send_key.key().data());
  }
};

TEST_F(Handshake, BothSidesDeriveTheSameKeysWithCountersAtZero) {
  for (std::string host_id : {"host-1", ""}) {
    auto hs2 = accept_channel(host, s, e, n, host_id, "screen-1");
    ASSERT_TRUE(hs2.has_value()) << hs2.error();
    // Unpadded base64url carries 6 bits a character: a 65-byte point is 520 bits and takes 87
    // characters, a 16-byte nonce is 128 bits and takes 22.
    EXPECT_EQ(hs2->e.size(), 87u);
    EXPECT_EQ(hs2->n.size(), 22u);
    EXPECT_EQ(hs2->keys.send_counter, 0u);
    EXPECT_EQ(hs2->keys.receive_counter, 0u);
    EXPECT_EQ(hs2->keys.send_label, "h2c");
    EXPECT_EQ(hs2->keys.receive_label, "c2h");
    EXPECT_TRUE(screen_agrees(*hs2, screen, host_id, "screen-1"));
    // The same secrets with another screen id must not match, which shows that the id reaches the
    // salt.
    EXPECT_FALSE(screen_agrees(*hs2, screen, host_id, "screen-2"));
  }
}

TEST_F(Handshake, AScreenWithAnotherPrivateKeyDerivesOtherKeys) {
  auto hs2 = accept_channel(host, s, e, n, "h", "screen-1");
  ASSERT_TRUE(hs2.has_value());
  EXPECT_FALSE(screen_agrees(*hs2, KeyPair::generate(), "h", "screen-1"));
}

TEST_F(Handshake, TwoHandshakesGiveIndependentKeys) {
  auto first = accept_channel(host, s, e, n, "h", "x");
  auto second = accept_channel(host, s, e, n, "h", "x");
  ASSERT_TRUE(first && second);
  // The screen's inputs were the same both times, so the keys can differ only through what the
  // host adds. The frame has counter 0, which the second channel expects, so it is the key that
  // fails and not the order check.
  auto frame = seal_frame_at(first->keys.receive_key, kScreenToHost, 0, 1, bytes_of("hi"));
  EXPECT_EQ(open_frame(second->keys, frame).error(), FrameError::Undecryptable);
}

TEST_F(Handshake, RefusesBadNoncesKeysAndEncodings) {
  Bytes compressed(screen_ephemeral.public_key().begin(), screen_ephemeral.public_key().begin() + 33);
  compressed[0] = 0x02;
  Bytes off_curve(screen_ephemeral.public_key().begin(), screen_ephemeral.public_key().end());
  // Changes the lowest bit of Y, so the length and the 0x04 prefix stay right and only the curve
  // equation fails.
  off_curve[64] ^= 1;
  struct Case {
    std::string name, s, e, n;
  };
  const Case cases[] = {
      {"15-byte nonce", s, e, encode_base64url(secure_random_bytes(15))},
      {"17-byte nonce", s, e, encode_base64url(secure_random_bytes(17))},
      {"compressed e", s, encode_base64url(compressed), n},
      {"e off the curve", s, encode_base64url(off_curve), n},
      {"no e", s, "", n},
      {"padded stored key", s + "=", e, n},
      {"stored key not a point", encode_base64url(off_curve), e, n},
  };
  for (const auto& c : cases) EXPECT_FALSE(accept_channel(host, c.s, c.e, c.n, "h", "x").has_value()) << c.name;
}

}  // namespace
}  // namespace relaykit
