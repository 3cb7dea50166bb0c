/*
 * Tests sealing and opening of frames, above all the counter rules. Both fixtures are built from
 * the same 64 bytes and so hold the same keys in the same roles; the peer therefore seals with its
 * receive key to produce what the host can open. A channel frame is a 4-byte connection id, an
 * 8-byte big-endian counter, the ciphertext and a 16-byte tag. A frame opens only at the expected
 * counter, which moves on only after a successful open.
 */
#include "crypto/frame.h"

#include <gtest/gtest.h>

#include "crypto/random.h"

namespace relaykit {
namespace {

class Frames : public ::testing::Test {
 protected:
  Bytes okm = secure_random_bytes(64);
  ChannelKeys host{okm};
  ChannelKeys peer{okm};  // stands for the screen: seals with the host's receive key

  Bytes from_screen(std::uint64_t counter, std::string_view plain, std::uint32_t cid = 7) {
    return seal_frame_at(peer.receive_key, kScreenToHost, counter, cid, bytes_of(plain));
  }
};

TEST_F(Frames, SealedFramesCarryIdCounterAndOpenOnTheOtherSide) {
  auto frame = seal_channel_frame(host, 0x01020304, bytes_of("hello")).value();
  // 28 is 4 bytes of id, 8 of counter and 16 of tag; the ciphertext is as long as the plaintext.
  ASSERT_EQ(frame.size(), 28u + 5);
  EXPECT_EQ(frame_connection_id(frame), 0x01020304u);
  EXPECT_EQ(frame[11], 0);
  EXPECT_EQ(host.send_counter, 1u);
  // seal_frame writes no connection id but draws on the same send counter as seal_channel_frame,
  // so a nonce is not repeated between the two.
  auto bare = seal_frame(host, bytes_of("x")).value();
  EXPECT_EQ(bare.size(), 8u + 1 + 16);
  EXPECT_EQ(bare[7], 1);  // the second frame carries counter 1

  // The screen opens host frames with the same key and the "h2c" label.
  peer.receive_key = Aes256Gcm(host.send_key.key());
  peer.receive_label = kHostToScreen;
  auto opened = open_frame(peer, frame);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "hello");
}

TEST_F(Frames, AcceptsOnlyTheNextCounter) {
  auto first = from_screen(0, "a");
  auto copy = first;
  EXPECT_TRUE(open_frame(host, first).has_value());
  EXPECT_EQ(host.receive_counter, 1u);
  EXPECT_EQ(open_frame(host, copy).error(), FrameError::OutOfOrder);
  // The host now expects 1. A replayed 0 and a skipped-ahead 2 are refused alike, so a lost frame
  // is not passed over.
  auto skipped = from_screen(2, "c");
  EXPECT_EQ(open_frame(host, skipped).error(), FrameError::OutOfOrder);
  EXPECT_EQ(host.receive_counter, 1u);
}

TEST_F(Frames, RefusesShortAndTamperedFramesWithoutMovingTheCounter) {
  auto frame = from_screen(0, "payload");
  // One byte less than the 28 that a frame with empty plaintext needs.
  Bytes short_frame(frame.begin(), frame.begin() + 27);
  EXPECT_EQ(open_frame(host, short_frame).error(), FrameError::Short);
  // Byte 13 lies in the ciphertext, which starts at 12; the last byte belongs to the tag.
  for (std::size_t at : {std::size_t{13}, frame.size() - 1}) {
    auto tampered = frame;
    tampered[at] ^= 1;
    EXPECT_EQ(open_frame(host, tampered).error(), FrameError::Undecryptable);
  }
  // Key and counter are right and only the direction label differs, so the label must be part of
  // what is authenticated.
  auto wrong_label = seal_frame_at(peer.receive_key, kHostToScreen, 0, 7, bytes_of("payload"));
  EXPECT_EQ(open_frame(host, wrong_label).error(), FrameError::Undecryptable);
  EXPECT_EQ(host.receive_counter, 0u);
  // The untouched frame still opens at counter 0, so forged frames cannot push the channel out of
  // step.
  EXPECT_TRUE(open_frame(host, frame).has_value());
}

TEST_F(Frames, AnEmptyPlaintextFrameOpensAndMovesTheCounter) {
  auto frame = from_screen(0, "");
  ASSERT_EQ(frame.size(), 28u);
  auto opened = open_frame(host, frame);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
  EXPECT_EQ(host.receive_counter, 1u);
}

// Counters never wrap: sealing or opening at 2^64-1 would leave nonce 0 next.
TEST_F(Frames, AKeyIsUsedUpAtTheLastCounterInsteadOfReusingNonceZero) {
  // Set directly, since sealing that many frames is out of reach. The frame at kLastCounter - 1 is
  // the last one allowed; kLastCounter itself is a resting place that no sealed frame uses.
  host.send_counter = kLastCounter - 1;
  auto last = seal_channel_frame(host, 7, bytes_of("last"));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(host.send_counter, kLastCounter);
  EXPECT_EQ(seal_channel_frame(host, 7, bytes_of("wrapped")).error(), FrameError::KeyUsedUp);
  EXPECT_EQ(seal_frame(host, bytes_of("wrapped")).error(), FrameError::KeyUsedUp);
  EXPECT_EQ(host.send_counter, kLastCounter);

  host.receive_counter = kLastCounter - 1;
  auto before_last = from_screen(kLastCounter - 1, "a");
  EXPECT_TRUE(open_frame(host, before_last).has_value());
  // seal_frame_at takes the counter it is given, which lets the test build a frame that
  // seal_channel_frame would refuse to make.
  auto at_last = from_screen(kLastCounter, "b");
  EXPECT_EQ(open_frame(host, at_last).error(), FrameError::KeyUsedUp);
  EXPECT_EQ(host.receive_counter, kLastCounter);
  auto wrapped = from_screen(0, "c");
  EXPECT_EQ(open_frame(host, wrapped).error(), FrameError::OutOfOrder);
}

TEST_F(Frames, ConnectionIdNeedsFourBytes) {
  EXPECT_EQ(frame_connection_id(Bytes{1, 2, 3}), std::nullopt);
  // The id is big-endian: 0, 0, 1, 0 is 1 × 256.
  EXPECT_EQ(frame_connection_id(Bytes{0, 0, 1, 0}), 256u);
}

}  // namespace
}  // namespace relaykit
