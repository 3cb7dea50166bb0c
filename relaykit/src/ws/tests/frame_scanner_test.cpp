// The frame scanner finds each control frame in what a server sends, however the reads
// split it, counts the data messages that have ended, and stops at a control frame longer
// than a frame may be.
#include "ws/frame_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace relaykit {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One frame: FIN set (unless `final` is false), the length in the shortest form, masked
// when `mask` is given.
Bytes frame(std::uint8_t opcode, const std::string& payload, const Bytes& mask = {}, bool final = true) {
  Bytes out{static_cast<std::uint8_t>((final ? 0x80 : 0) | opcode)};
  std::uint8_t masked = mask.empty() ? 0 : 0x80;
  auto size = payload.size();
  if (size < 126) {
    out.push_back(static_cast<std::uint8_t>(masked | size));
  } else if (size < 65536) {
    out.insert(out.end(), {static_cast<std::uint8_t>(masked | 126), static_cast<std::uint8_t>(size >> 8),
                           static_cast<std::uint8_t>(size)});
  } else {
    out.push_back(static_cast<std::uint8_t>(masked | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(size >> shift));
  }
  out.insert(out.end(), mask.begin(), mask.end());
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(static_cast<std::uint8_t>(payload[i]) ^ (mask.empty() ? 0 : mask[i % 4]));
  }
  return out;
}

// The control frames found, fed in pieces of `piece` bytes.
std::vector<std::string> controls(const Bytes& stream, std::size_t piece, bool* lost = nullptr) {
  FrameScanner scanner;
  std::vector<std::string> found;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    auto size = std::min(piece, stream.size() - at);
    scanner.feed(std::span(stream.data() + at, size), [&](std::uint8_t opcode, std::string_view payload) {
      found.push_back(std::to_string(opcode) + ":" + std::string(payload));
    });
  }
  if (lost) *lost = scanner.lost();
  return found;
}

TEST(FrameScannerTest, FindsEachControlFrameHoweverTheReadsSplitTheStream) {
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
  Bytes stream(answer.begin(), answer.end());
  auto append = [&](const Bytes& bytes) { stream.insert(stream.end(), bytes.begin(), bytes.end()); };
  append(frame(0x1, "text with \x89 and \r\n\r\n inside"));
  append(frame(FrameScanner::kPong, "1"));
  append(frame(0x2, std::string(300, '\x8a')));
  append(frame(FrameScanner::kPing, "", {}));
  append(frame(0x2, std::string(70000, '\x0a')));
  append(frame(FrameScanner::kPong, "masked", {1, 2, 3, 4}));
  append(frame(FrameScanner::kClose,
               "\x0f\xa0"
               "bye"));
  std::vector<std::string> expected{"10:1", "9:", "10:masked",
                                    "8:\x0f\xa0"
                                    "bye"};
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{4096}, stream.size()}) {
    EXPECT_EQ(controls(stream, piece), expected) << "pieces of " << piece;
  }
}

// A reader asks whether the library holds another whole message: the count goes up at the
// last byte of each data message, a message in several frames counting once, and control
// frames not at all; the frames the library answers (ping, close) note the count.
TEST(FrameScannerTest, CountsEachDataMessageAtItsLastByte) {
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
  Bytes stream(answer.begin(), answer.end());
  std::vector<std::size_t> ends;  // where each message's last byte lies
  auto append = [&](const Bytes& bytes, bool ends_message) {
    stream.insert(stream.end(), bytes.begin(), bytes.end());
    if (ends_message) ends.push_back(stream.size() - 1);
  };
  append(frame(0x1, "one"), true);
  append(frame(0x1, ""), true);  // an empty text message
  append(frame(0x2, "first part of ", {}, false), false);
  append(frame(FrameScanner::kPing, "between"), false);
  append(frame(0x0, "a binary ", {}, false), false);
  append(frame(0x0, "message"), true);
  append(frame(FrameScanner::kPong, "1"), false);
  append(frame(0x2, std::string(70000, 'x'), {5, 6, 7, 8}), true);
  append(frame(FrameScanner::kClose, ""), false);

  FrameScanner scanner;
  std::vector<std::size_t> seen;
  std::vector<std::uint64_t> answered;  // the count at each ping or close
  for (std::size_t at = 0; at < stream.size(); ++at) {
    auto before = scanner.messages_ended();
    auto answered_before = scanner.ended_at_last_answered();
    scanner.feed(std::span(stream.data() + at, 1), [](std::uint8_t, std::string_view) {});
    if (scanner.messages_ended() != before) seen.push_back(at);
    if (scanner.ended_at_last_answered() != answered_before) answered.push_back(*scanner.ended_at_last_answered());
  }
  EXPECT_EQ(seen, ends);
  EXPECT_EQ(scanner.messages_ended(), ends.size());
  EXPECT_EQ(answered, (std::vector<std::uint64_t>{2, 4})) << "the ping within the third message, the close";
}

TEST(FrameScannerTest, StopsAtAControlFrameLongerThanAFrameMayBe) {
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
  Bytes stream(answer.begin(), answer.end());
  for (const auto& f : {frame(FrameScanner::kPing, std::string(126, 'x')), frame(FrameScanner::kPong, "1")}) {
    stream.insert(stream.end(), f.begin(), f.end());
  }
  bool lost = false;
  EXPECT_TRUE(controls(stream, 5, &lost).empty());
  EXPECT_TRUE(lost);
}

}  // namespace
}  // namespace relaykit
