// The wire form of the speech service: replies, events and the readers of
// request fields that every operation shares.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "qx-speech/protocol_error.h"
#include "qx-speech/result_record.h"

namespace speech {

using Json = common::json::Value;

inline constexpr std::string_view kVersion = "0.3.1";

// {"id":…,"ok":true,"result":…}
Json success_reply(Json id, Json result);
// {"error":{…},"id":…,"ok":false}
Json failure_reply(Json id, const ProtocolError& error);
// The same replies as lines (with their line feed), given the id's compact
// JSON text: the bytes that writing the reply objects would give.
std::string success_reply_line(std::string_view id_text, const ResultRecord& result);
std::string failure_reply_line(std::string_view id_text, const ProtocolError& error);
// {"event":"ready","version":"0.3.1"}
Json ready_event();
// {"event":"status","status":…} with the Status object already in its JSON form.
Json status_event(Json status);

// A live mode as the protocol writes it: "stream" for the streaming recogniser, else "aed".
inline const char* live_mode(bool streaming) { return streaming ? "stream" : "aed"; }

// The member `field` of a request, or null when it is absent or the request is not an object.
const Json& member_or_null(const Json& request, std::string_view field);

// The member's string, or bad_request "{field} is missing" when it is absent or not a string.
std::expected<std::string, ProtocolError> required_text(const Json& request, std::string_view field);

// A flag whose default is true: false only when the member is the literal false.
bool flag_default_true(const Json& request, std::string_view field);

// The "pcm" member: canonical base64 of 16-bit little-endian samples; an odd
// last byte is dropped. "pcm is missing" or "pcm is not base64" otherwise.
std::expected<std::vector<std::int16_t>, ProtocolError> pcm_samples(const Json& request);

}  // namespace speech
