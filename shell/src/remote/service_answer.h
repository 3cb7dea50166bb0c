// Reading the local service's whole answer, as it arrived on a connection that the
// service closed: the status, the content type, the headers a screen may see and
// the body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "handler/app_handler.h"

namespace shell {

inline constexpr std::size_t kMaxAnswerHeaderLines = 64;
inline constexpr std::size_t kMaxAnswerBody = 268'435'456;  // 256 MiB

// The answer's own headers that reach the screen, in the order they came.
using KeptHeaders = std::vector<std::pair<std::string, std::string>>;

struct CopiedAnswer {
  relaykit::ScreenAnswer answer;  // content type always set, empty when none came
  KeptHeaders headers;
};

// Nothing when the head is incomplete or malformed, has more than 64 header lines,
// or the body is cut short (chunks or Content-Length). A decoded body over 256 MiB
// gives the bridge's 413 answer. The bytes are decoded in place: no second copy of
// the body is made.
std::optional<CopiedAnswer> copy_service_answer(relaykit::Bytes raw);

// The Content-Length rule: an unsigned 64-bit decimal with an optional "+".
std::optional<std::uint64_t> read_content_length(std::string_view text);

}  // namespace shell
