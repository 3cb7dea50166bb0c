/*
 * Builds and opens the encrypted frames of a channel, with the counters in ChannelKeys deciding
 * which nonce comes next. Sealing takes the send counter, writes it into the frame and derives the
 * nonce from those same bytes. Opening compares the frame's counter with the receive counter
 * before decrypting, and advances it only on success. Calls on one ChannelKeys must therefore be
 * serialised, and frames opened in the order they were sealed.
 */
#include "crypto/frame.h"

#include <algorithm>
#include <array>

namespace relaykit {

namespace {

void put_big_endian(std::uint8_t* out, std::uint64_t value, std::size_t size) {
  // The highest byte goes first: 258 in four bytes becomes 00 00 01 02.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * (size - 1 - i)));
}

std::uint64_t get_big_endian(const std::uint8_t* in, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value = (value << 8) | in[i];
  return value;
}

GcmNonce nonce_of(const std::uint8_t* counter_bytes) {
  // The first four bytes stay zero, so counter 1 gives eleven zero bytes and then 01. Uniqueness
  // under a key rests on the counter alone.
  GcmNonce nonce{};
  std::copy_n(counter_bytes, kFrameCounterSize, nonce.begin() + 4);
  return nonce;
}

// Seals into `out` starting at `offset`: counter ‖ ciphertext ‖ tag.
Bytes seal_into(Aes256Gcm& key, std::string_view label, std::uint64_t counter, std::size_t offset, ByteView plaintext) {
  Bytes out(offset + kFrameCounterSize + plaintext.size() + kGcmTagSize);
  auto* counter_bytes = out.data() + offset;
  put_big_endian(counter_bytes, counter, kFrameCounterSize);
  auto body = std::span(out).subspan(offset + kFrameCounterSize, plaintext.size());
  auto tag = std::span(out).last<kGcmTagSize>();
  key.seal(nonce_of(counter_bytes), bytes_of(label), plaintext, body, tag);
  return out;
}

}  // namespace

std::expected<Bytes, FrameError> seal_frame(ChannelKeys& keys, ByteView plaintext) {
  if (keys.send_counter == kLastCounter) return std::unexpected(FrameError::KeyUsedUp);
  // The counter moves on before the encryption runs, so a value is spent once it has been handed
  // out.
  return seal_into(keys.send_key, keys.send_label, keys.send_counter++, 0, plaintext);
}

std::expected<Bytes, FrameError> seal_channel_frame(ChannelKeys& keys, std::uint32_t cid, ByteView plaintext) {
  if (keys.send_counter == kLastCounter) return std::unexpected(FrameError::KeyUsedUp);
  auto frame = seal_into(keys.send_key, keys.send_label, keys.send_counter++, kFrameIdSize, plaintext);
  // The id can be written after sealing because the tag covers the label and the plaintext, not
  // these four bytes.
  put_big_endian(frame.data(), cid, kFrameIdSize);
  return frame;
}

std::expected<Bytes, FrameError> seal_channel_frame(ChannelKeys& keys, std::uint32_t cid, ByteView prefix,
                                                    ByteView body) {
  Bytes frame;
  // Reserving the tag's 16 bytes too lets the later append happen without reallocating and copying
  // the frame.
  frame.reserve(kFrameHeaderSize + prefix.size() + body.size() + kGcmTagSize);
  frame.resize(kFrameHeaderSize);
  put_big_endian(frame.data(), cid, kFrameIdSize);
  frame.insert(frame.end(), prefix.begin(), prefix.end());
  frame.insert(frame.end(), body.begin(), body.end());
  if (auto sealed = seal_frame_in_place(keys, frame); !sealed) return std::unexpected(sealed.error());
  return frame;
}

std::expected<void, FrameError> seal_frame_in_place(ChannelKeys& keys, Bytes& frame) {
  if (keys.send_counter == kLastCounter) return std::unexpected(FrameError::KeyUsedUp);
  // `frame` must already hold at least the 12 header bytes. This pointer and the span below are
  // invalid once the tag is appended, so the append comes last.
  auto* counter_bytes = frame.data() + kFrameIdSize;
  put_big_endian(counter_bytes, keys.send_counter++, kFrameCounterSize);
  auto plain = std::span(frame).subspan(kFrameHeaderSize);
  std::array<std::uint8_t, kGcmTagSize> tag;
  keys.send_key.seal(nonce_of(counter_bytes), bytes_of(keys.send_label), plain, plain, tag);
  frame.insert(frame.end(), tag.begin(), tag.end());
  return {};
}

Bytes seal_frame_at(Aes256Gcm& key, std::string_view label, std::uint64_t counter, std::uint32_t cid,
                    ByteView plaintext) {
  // No ChannelKeys is involved: the caller must not repeat a counter under the same key.
  auto frame = seal_into(key, label, counter, kFrameIdSize, plaintext);
  put_big_endian(frame.data(), cid, kFrameIdSize);
  return frame;
}

std::expected<std::span<std::uint8_t>, FrameError> open_frame(ChannelKeys& keys, std::span<std::uint8_t> frame) {
  if (frame.size() < kMinFrameSize) return std::unexpected(FrameError::Short);
  auto* counter_bytes = frame.data() + kFrameIdSize;
  auto counter = get_big_endian(counter_bytes, kFrameCounterSize);
  if (counter != keys.receive_counter) return std::unexpected(FrameError::OutOfOrder);
  if (counter == kLastCounter) return std::unexpected(FrameError::KeyUsedUp);
  // A 33-byte frame leaves 33 - 28 = 5 bytes of body; one of exactly 28 bytes is valid and opens
  // to an empty plaintext.
  auto body = frame.subspan(kFrameHeaderSize, frame.size() - kMinFrameSize);
  auto tag = ByteView(frame).last(kGcmTagSize);
  if (!keys.receive_key.open(nonce_of(counter_bytes), bytes_of(keys.receive_label), body, tag)) {
    return std::unexpected(FrameError::Undecryptable);
  }
  // This cannot wrap, as kLastCounter was refused above. A frame that failed to open leaves the
  // counter alone, so the right one can still follow.
  keys.receive_counter = counter + 1;
  return body;
}

std::optional<std::uint32_t> frame_connection_id(ByteView frame) {
  if (frame.size() < kFrameIdSize) return std::nullopt;
  return static_cast<std::uint32_t>(get_big_endian(frame.data(), kFrameIdSize));
}

}  // namespace relaykit
