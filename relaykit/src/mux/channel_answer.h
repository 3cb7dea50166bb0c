// The multiplexer's two encodings of bodies: the request body a screen sends in "b", and
// the "res" message that carries the application's answer back.
#pragma once

#include <expected>
#include <optional>

#include "common/json.h"
#include "handler/app_handler.h"

namespace relaykit {

// Standard base64, white space around it ignored, padding optional, unused trailing bits
// ignored; nothing when the text does not decode.
std::optional<Bytes> decode_request_base64(std::string_view text);

// What is wrong with a request body's text that does not decode.
enum class BodyFault {
  NotBase64,  // UTF-8, but not base64
  NotUtf8,    // not even UTF-8, which no JSON text holds
};

// The same for the text buffer[offset, offset + size), not yet checked as UTF-8, decoded
// where it lies: the bytes are written from the buffer's start, which then becomes the
// body. A text that decodes is UTF-8 (white space and symbols); only one that does not is
// checked, from where the decoding stopped on, which was not written over.
std::expected<Bytes, BodyFault> decode_request_base64_in_place(Bytes buffer, std::size_t offset, std::size_t size);

// Writes the compact JSON text of {"t": "res", "id", "s", "b", "ct" when known, "b64" when
// base64, "h" when headers remain}, keys in ascending order. The first "content-type"
// header is taken out and used only when the answer has no content type of its own. A
// body that is not UTF-8 goes as base64 when `rb64` is set, else as text with each
// invalid sequence replaced. The body goes to the sink straight from the answer, escaped
// or encoded as it is written, without a copy of its own.
void write_channel_answer(const common::json::Value& id, const ScreenAnswer& answer, HeaderList headers, bool rb64,
                          common::TextSink& sink);

}  // namespace relaykit
