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

// A run of bytes of ChannelMessage::text.
struct TextSpan {
  std::size_t offset = 0;
  std::size_t size = 0;
};

struct ChannelMessage {
  common::json::Value value;
  Bytes text;  // the buffer the message was read from, changed by the reading
  // The body of a "req" when it is a long string: its text, unescaped, lies here in
  // `text`, and "b" is then missing from `value`.
  std::optional<TextSpan> body;
};

// Reads the JSON text text[offset, offset + size); text.size() must exceed offset + size
// (the reader ends the text in place with a zero byte). What it accepts is what
// common::json::read accepts, but for numbers RapidJSON cannot hold however they are
// written (an exponent over 308 on a zero, 0e400): such a message is not read.
std::optional<ChannelMessage> read_channel_message(Bytes text, std::size_t offset, std::size_t size);

}  // namespace relaykit
