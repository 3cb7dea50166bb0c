// Reading one complete message from a screen. A message may be as large as the channel's
// cap (a request body of tens of MiB), so it is read where its pieces were joined, in
// place, and the text of a request's body ("b" of a "req") stays in that buffer until
// the request takes it: no byte of a large body is copied on the way to the handler.
#pragma once

#include <cstddef>
#include <optional>

#include "common/json.h"
#include "crypto/secret.h"

namespace relaykit {

// Bytes a message's buffer must hold behind its text: the reader ends the text there
// with a zero byte, and scans strings in aligned blocks of 16 that may reach past it.
constexpr std::size_t kChannelTextPadding = 16;

// A run of bytes of ChannelMessage::text.
struct TextSpan {
  std::size_t offset = 0;
  std::size_t size = 0;
};

struct ChannelMessage {
  common::json::Value value;
  Bytes text;  // the buffer the message was read from, changed by the reading
  // The body of a "req" when it is a long string: its text, unescaped, lies here in
  // `text`, and "b" is then missing from `value`. It is not checked as UTF-8 yet: the
  // message is a JSON text only if it is (a base64 body that decodes is, for one).
  std::optional<TextSpan> body;
};

// RapidJSON's SIMD scan of strings takes the raw control bytes 0x1A to 0x1F inside
// strings and keys for ordinary ones; no JSON text holds one anywhere. Whether `text`
// does: a text that does is not read.
bool holds_control_bytes_the_scan_misses(ByteView text);

// Who looks for those bytes in a message's text: the reader, or its caller, who did
// while the text was still in the cache (as its pieces came), and found none.
enum class ControlBytes { LookHere, NoneFound };

// Reads the JSON text text[offset, offset + size), which kChannelTextPadding bytes of
// `text` follow (nothing is read without them). What it accepts is what
// common::json::read accepts, but for numbers RapidJSON cannot hold however they are
// written (an exponent over 308 on a zero, 0e400): such a message is not read. A
// request's long body is the one string whose check as UTF-8 is left to its taker.
std::optional<ChannelMessage> read_channel_message(Bytes text, std::size_t offset, std::size_t size,
                                                   ControlBytes control = ControlBytes::LookHere);

}  // namespace relaykit
