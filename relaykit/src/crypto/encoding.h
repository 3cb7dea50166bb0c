// The byte encodings of relaykit's messages and stores: base64url without padding.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "crypto/secret.h"

namespace relaykit {

std::string encode_base64url(ByteView bytes);

// Only A-Z, a-z, 0-9, "-" and "_" (no padding, no white space). Non-zero unused bits in
// the last character are ignored. Error text: "bad base64url".
std::expected<Bytes, std::string> decode_base64url(std::string_view text);

}  // namespace relaykit
