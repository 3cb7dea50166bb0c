// Forwarding one screen request to the local service: checked, written by hand as
// one HTTP/1.1 request on a connection of its own, and answered with whatever the
// service sent once it closed the connection.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "asyncrt/runtime.h"
#include "handler/app_handler.h"
#include "host/service_target.h"

namespace shell {

inline constexpr std::size_t kMaxRequestBody = 33'554'432;  // 32 MiB
inline constexpr std::size_t kMaxRawAnswer = 268'500'992;   // 256 MiB + 64 KiB
inline constexpr std::size_t kFirstAnswerCapacity = 16'384;
inline constexpr std::size_t kAnswerReadSize = 65'536;

// What a request sends, once checked.
struct ServiceRequest {
  std::string method;  // upper case, one of the forwarded methods
  std::string path;
  std::string screen_id;
  std::string screen_name;
  std::optional<std::string> content_type;  // only with a body
  const relaykit::Bytes* body = nullptr;    // null without a body
};

// The request head, every line ended by CR LF, in its fixed order.
std::string build_request_head(const ServiceTarget& target, const ServiceRequest& request);

// Never fails: a refusal or a failure of the service is an answer. Runs on the
// caller's executor; the connection lives as long as the returned task, so
// dropping the task closes it. No time-out: it lasts until the service closes.
asyncrt::Task<relaykit::AnsweredRequest> forward_screen_request(std::shared_ptr<const ServiceTarget> target,
                                                                relaykit::RemoteScreen screen,
                                                                relaykit::ScreenRequest request,
                                                                relaykit::HeaderList headers);

}  // namespace shell
