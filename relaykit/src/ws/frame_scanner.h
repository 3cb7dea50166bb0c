// Follows the frames in the bytes a WebSocket client reads from its server, after the
// server's HTTP answer, to tell the control frames that pass: the WebSocket library
// answers pings and takes pongs and the close itself, and says nothing of them, while the
// relay link's watchdog must see each pong (which answers its ping) as it arrives. It also
// counts the data messages whose last byte has passed, so that a reader knows whether the
// library holds another whole message already.
//
// RFC 6455 framing: 2 bytes (FIN, opcode; MASK, length), 2 or 8 more of length when the
// length says 126 or 127, 4 of mask when MASK is set, then the payload. A control frame
// (opcode 8 and up) carries at most 125 bytes and is not fragmented. The scanner only
// reads: a stream it cannot follow (a control frame too long) makes it stop, and the
// library fails the connection on the same bytes.
//
// Fed from one thread (the connection's reader); not thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace relaykit {

class FrameScanner {
 public:
  static constexpr std::uint8_t kClose = 0x8;
  static constexpr std::uint8_t kPing = 0x9;
  static constexpr std::uint8_t kPong = 0xA;

  // Reads the next bytes of the stream; `on_control(opcode, payload)` is called for each
  // control frame completed in them.
  template <class OnControl>
  void feed(std::span<const std::uint8_t> bytes, OnControl&& on_control) {
    while (!bytes.empty() && state_ != State::Lost) {
      auto used = step(bytes);
      bytes = bytes.subspan(used);
      if (control_done_) {
        control_done_ = false;
        on_control(opcode_, std::string_view(payload_));
      }
    }
  }

  // Whether the bytes stopped making sense as frames.
  bool lost() const { return state_ == State::Lost; }
  // Data messages (text or binary, with their continuation frames) whose final frame has
  // passed whole.
  std::uint64_t messages_ended() const { return messages_ended_; }
  // messages_ended() when the last ping or close (the frames a client answers) passed;
  // nothing before the first.
  std::optional<std::uint64_t> ended_at_last_answered() const { return ended_at_last_answered_; }

 private:
  enum class State { HttpAnswer, Header, Payload, Lost };

  // One step on the front of `bytes`; how many it used.
  std::size_t step(std::span<const std::uint8_t> bytes);
  std::size_t skip_http_answer(std::span<const std::uint8_t> bytes);
  std::size_t take_header(std::span<const std::uint8_t> bytes);
  std::size_t take_payload(std::span<const std::uint8_t> bytes);
  void header_complete();
  void frame_complete();

  State state_ = State::HttpAnswer;
  std::size_t http_matched_ = 0;  // bytes of "\r\n\r\n" seen at the end so far
  std::array<std::uint8_t, 14> header_{};
  std::size_t header_size_ = 0;
  std::size_t header_needed_ = 2;
  std::uint8_t opcode_ = 0;
  bool final_ = false;  // the frame's FIN bit
  bool masked_ = false;
  std::array<std::uint8_t, 4> mask_{};
  std::uint64_t payload_left_ = 0;
  std::uint64_t payload_seen_ = 0;
  std::string payload_;  // a control frame's
  bool control_done_ = false;
  std::uint64_t messages_ended_ = 0;
  std::optional<std::uint64_t> ended_at_last_answered_;
};

}  // namespace relaykit
