// The host's own API under /_remote, answered without the application: the computer's
// information, the event log, the paired screens, a screen's own record and removals.
// Every answer is compact JSON with its object keys in ascending byte order.
#pragma once

#include <optional>
#include <string_view>

#include "handler/app_handler.h"
#include "host/records.h"

namespace relaykit {

class Host;

struct RemoteApiAnswer {
  ScreenAnswer answer;
  // Set only when the screen asked to remove itself: the caller revokes it once the
  // answer has gone.
  bool revoke_self = false;
};

// `screen` is the asking screen's record as it was when its request came.
RemoteApiAnswer route_remote_api(Host& host, const Screen& screen, std::string_view method, std::string_view path,
                                 const std::optional<Bytes>& body);

// The answer with `value` as compact JSON.
ScreenAnswer json_response(std::uint16_t status, const common::json::Value& value);

namespace remote_api {
// A screen as the API shows it: id, name, pairedAt, platform, push, signing.
common::json::Value screen_json(const Screen& screen);
}  // namespace remote_api

}  // namespace relaykit
