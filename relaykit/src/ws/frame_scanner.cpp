/*
 * A state machine that takes a byte stream in pieces of whatever size and keeps its place between
 * them. feed() calls step() until the piece is used up; each step stops at the end of a header or
 * payload, so a control frame is reported before the next header overwrites its opcode and
 * payload.
 */
#include "ws/frame_scanner.h"

#include <algorithm>

namespace relaykit {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::uint64_t kControlMax = 125;

bool is_control(std::uint8_t opcode) { return (opcode & 0x8) != 0; }

}  // namespace

std::size_t FrameScanner::step(std::span<const std::uint8_t> bytes) {
  switch (state_) {
    case State::HttpAnswer:
      return skip_http_answer(bytes);
    case State::Header:
      return take_header(bytes);
    case State::Payload:
      return take_payload(bytes);
    case State::Lost:
      break;
  }
  return bytes.size();
}

// The answer to the upgrade ends at its first empty line; a 101 answer has no body.
std::size_t FrameScanner::skip_http_answer(std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == static_cast<std::uint8_t>(kHeadEnd[http_matched_])) {
      if (++http_matched_ == kHeadEnd.size()) {
        state_ = State::Header;
        return i + 1;
      }
    } else {
      // The byte that breaks a match may begin a new one: in `\r\n\r\r\n\r\n` the second `\r` in a
      // row restarts the count at 1.
      http_matched_ = bytes[i] == '\r' ? 1 : 0;
    }
  }
  return bytes.size();
}

std::size_t FrameScanner::take_header(std::span<const std::uint8_t> bytes) {
  auto take = std::min(bytes.size(), header_needed_ - header_size_);
  std::copy_n(bytes.begin(), take, header_.begin() + static_cast<std::ptrdiff_t>(header_size_));
  header_size_ += take;
  // The first goal of 2 bytes makes the size stop here exactly once per header, when the length
  // code and mask bit are known. Code 126 with a mask needs 2 + 2 + 4 = 8 bytes; the longest
  // header, 14, just fills header_.
  if (header_size_ == 2) {
    auto length = header_[1] & 0x7f;
    header_needed_ = 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
  }
  if (header_size_ == header_needed_) header_complete();
  return take;
}

void FrameScanner::header_complete() {
  opcode_ = header_[0] & 0x0f;
  final_ = (header_[0] & 0x80) != 0;
  masked_ = (header_[1] & 0x80) != 0;
  std::uint64_t length = header_[1] & 0x7f;
  std::size_t at = 2;
  if (length >= 126) {
    auto bytes = length == 126 ? 2 : 8;
    length = 0;
    for (int i = 0; i < bytes; ++i) length = (length << 8) | header_[at++];
  }
  if (masked_) std::copy_n(header_.begin() + static_cast<std::ptrdiff_t>(at), 4, mask_.begin());
  header_size_ = 0;
  header_needed_ = 2;
  if (is_control(opcode_) && length > kControlMax) {
    state_ = State::Lost;
    return;
  }
  payload_left_ = length;
  payload_seen_ = 0;
  payload_.clear();
  state_ = State::Payload;
  // An empty payload must complete here, or its frame would wait for a next byte that may be long
  // in coming.
  if (length == 0) frame_complete();
}

void FrameScanner::frame_complete() {
  state_ = State::Header;
  control_done_ = is_control(opcode_);
  // Control frames may pass between the fragments of a message and carry FIN themselves, so they
  // must not count as its end.
  if (!control_done_ && final_) ++messages_ended_;
  if (opcode_ == kPing || opcode_ == kClose) ended_at_last_answered_ = messages_ended_;
}

std::size_t FrameScanner::take_payload(std::span<const std::uint8_t> bytes) {
  auto take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), payload_left_));
  // Data payloads are only counted off; what is stored never exceeds a control frame's 125 bytes.
  if (is_control(opcode_)) {
    for (std::size_t i = 0; i < take; ++i) {
      // The mask index runs on from earlier pieces: after 3 bytes seen, the next two use mask_[3]
      // and mask_[0].
      auto byte = masked_ ? bytes[i] ^ mask_[(payload_seen_ + i) % 4] : bytes[i];
      payload_.push_back(static_cast<char>(byte));
    }
  }
  payload_seen_ += take;
  payload_left_ -= take;
  if (payload_left_ == 0) frame_complete();
  return take;
}

}  // namespace relaykit
