// Relay requests that wait for an answer: the push request, by which the host asks the
// relay to notify paired screens through their push registrations, and its answer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "asyncrt/runtime.h"
#include "common/json.h"
#include "host/records.h"

namespace relaykit {

class Host;

struct PushSelection {
  struct All {};
  struct Except {
    std::vector<std::string> screen_ids;
  };
  std::variant<All, Except> value;
};

// Returns at once; the push runs as its own task and reports nothing.
void push_to_screens(Host& host, std::string kind, std::string id, PushSelection selection);

// One push: nothing when it went through, else why it failed ("not connected to the
// relay", "the relay did not answer", "the relay connection closed" or the relay's
// error text). Registrations the relay reports gone are removed (except "relay" ones,
// and only while they still hold the token that was pushed).
asyncrt::Task<std::optional<std::string>> relay_push_task(std::string kind, std::string id, std::vector<Screen> screens,
                                                          std::shared_ptr<Host> host);

// Hands a "push-result" to the request it answers, if that one still waits.
void complete_relay_request(Host& host, const common::json::Value& message);

}  // namespace relaykit
