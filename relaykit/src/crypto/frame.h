// Channel frames: connection id (4 bytes, big-endian) ‖ counter (8 bytes, big-endian) ‖
// AES-256-GCM ciphertext ‖ 16-byte tag. The nonce is 4 zero bytes ‖ the counter bytes,
// the associated data the direction label. Each direction accepts exactly the next counter.
// A key never wraps its counter: once the counter reaches 2^64-1 the key is used up, as
// sealing on would reuse nonce 0 (the caller closes the connection).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "crypto/channel.h"

namespace relaykit {

constexpr std::size_t kFrameIdSize = 4;
constexpr std::size_t kFrameCounterSize = 8;
constexpr std::size_t kFrameHeaderSize = kFrameIdSize + kFrameCounterSize;
constexpr std::size_t kMinFrameSize = kFrameHeaderSize + kGcmTagSize;  // 28

enum class FrameError { Short, OutOfOrder, Undecryptable, KeyUsedUp };

constexpr std::uint64_t kLastCounter = UINT64_MAX;  // never sealed or accepted

// counter ‖ ciphertext ‖ tag under the send key; the send counter moves on by one.
// KeyUsedUp once the counter has reached kLastCounter.
std::expected<Bytes, FrameError> seal_frame(ChannelKeys& keys, ByteView plaintext);
// The whole wire frame with the connection id in front, in one buffer.
std::expected<Bytes, FrameError> seal_channel_frame(ChannelKeys& keys, std::uint32_t cid, ByteView plaintext);
// The same for the plaintext `prefix` ‖ `body`, gathered and sealed in place in the
// frame's own buffer (a piece's kind and stream id before its data).
std::expected<Bytes, FrameError> seal_channel_frame(ChannelKeys& keys, std::uint32_t cid, ByteView prefix,
                                                    ByteView body);
// Seals a wire frame made in its own buffer: `frame` holds the connection id, room for
// the counter (any bytes) and the plaintext. The counter is written, the plaintext
// encrypted in place and the tag appended; with room for the tag reserved beforehand the
// buffer does not move. Nothing changes when the key is used up.
std::expected<void, FrameError> seal_frame_in_place(ChannelKeys& keys, Bytes& frame);
// A wire frame under any key, label and counter (the screen's side, for tests and cross-checks).
Bytes seal_frame_at(Aes256Gcm& key, std::string_view label, std::uint64_t counter, std::uint32_t cid,
                    ByteView plaintext);

// Opens a whole wire frame (connection id included) in place with the receive key and
// returns its plaintext inside `frame`. Only a frame that opens moves the receive counter;
// a frame at kLastCounter is KeyUsedUp.
std::expected<std::span<std::uint8_t>, FrameError> open_frame(ChannelKeys& keys, std::span<std::uint8_t> frame);

std::optional<std::uint32_t> frame_connection_id(ByteView frame);

}  // namespace relaykit
