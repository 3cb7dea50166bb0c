/*
 * Sends push requests over the relay link and matches each later answer to its request by number.
 * relay_push_task stores a oneshot sender in the link's pending_requests under a fresh ref, queues
 * the message and waits; complete_relay_request takes that sender out and passes the answer
 * through it. Whoever removes the table entry inside with_link settles the request, so a timeout
 * and an answer cannot both claim it. Screens the answer reports gone then lose their stored push
 * registration.
 */
#include "host/relay_requests.h"

#include <algorithm>
#include <expected>
#include <map>

#include "asyncrt/oneshot.h"
#include "asyncrt/timer.h"
#include "host/host.h"
#include "host/relay_send.h"

namespace relaykit {

namespace {

using common::json::Value;

bool chosen(const PushSelection& selection, const Screen& screen) {
  if (std::holds_alternative<PushSelection::All>(selection.value)) return true;
  const auto& except = std::get<PushSelection::Except>(selection.value).screen_ids;
  return std::find(except.begin(), except.end(), screen.id) == except.end();
}

// Screens without a push registration are skipped, so the array can be empty although screens were
// chosen.
Value push_targets(const std::vector<Screen>& screens) {
  Value targets = Value::array();
  for (const auto& screen : screens) {
    if (!screen.push) continue;
    Value target = Value::object();
    target["screen"] = screen.id;
    target["platform"] = screen.push->platform;
    target["token"] = screen.push->token;
    target["sandbox"] = screen.push->sandbox;
    targets.push_back(std::move(target));
  }
  return targets;
}

std::vector<std::string> gone_screens(const Value& answer) {
  std::vector<std::string> gone;
  if (!answer.contains("results") || !answer["results"].is_array()) return gone;
  for (const auto& entry : answer["results"]) {
    if (!entry.is_object()) continue;
    // Only a boolean true counts; a missing or differently typed `gone` keeps the registration.
    bool is_gone = entry.contains("gone") && entry["gone"].is_boolean() && entry["gone"].get<bool>();
    if (!is_gone) continue;
    gone.push_back(entry.contains("screen") && entry["screen"].is_string() ? entry["screen"].get<std::string>() : "");
  }
  return gone;
}

// Drops the push registrations the relay reports gone, but only those that still hold
// the token that was pushed: a registration changed meanwhile is kept.
void remove_gone_registrations(Host& host, const std::vector<std::string>& gone,
                               const std::map<std::string, std::string>& pushed_tokens) {
  host.with_state([&](HostState& state) {
    for (auto& screen : state.screens) {
      // Registrations with the platform "relay" stay even when reported gone.
      if (!screen.push || screen.push->platform == "relay") continue;
      if (std::find(gone.begin(), gone.end(), screen.id) == gone.end()) continue;
      auto pushed = pushed_tokens.find(screen.id);
      if (pushed == pushed_tokens.end() || pushed->second != screen.push->token) continue;
      screen.push.reset();
    }
  });
  persist_host_state(host);
}

// Waits for the answer to request `ref` for at most the relay answer wait. An answer
// that complete_relay_request took out of the table as the time ran out is on its way
// and is still read.
asyncrt::Task<std::expected<Value, std::string>> answer_of(Host& host, std::uint64_t ref,
                                                           asyncrt::OneshotReceiver<Value>& receiver) {
  (void)co_await asyncrt::with_timeout(receiver.wait_ready(), host.config.relay_timings.relay_answer_wait);
  if (auto answer = receiver.try_recv()) co_return std::move(*answer);
  // Erasing the entry withdraws the request: an answer arriving later finds no ref and is ignored.
  // If nothing was erased, the sender is already in other hands and the final receive settles the
  // result.
  bool still_waiting = host.with_link([ref](RelayLink& link) { return link.pending_requests.erase(ref) > 0; });
  if (still_waiting) co_return std::unexpected("the relay did not answer");
  // Taken out of the table: handed over right now, or dropped with the link.
  if (auto answer = co_await receiver.recv()) co_return std::move(*answer);
  co_return std::unexpected("the relay connection closed");
}

}  // namespace

// Starts the push and returns at once. The chosen screens are copied inside with_state, so the
// spawned task works on a snapshot, and its result text is discarded.
void push_to_screens(Host& host, std::string kind, std::string id, PushSelection selection) {
  auto strong = host.shared();
  if (!strong) return;
  std::vector<Screen> screens;
  host.with_state([&](const HostState& state) {
    for (const auto& screen : state.screens) {
      if (chosen(selection, screen)) screens.push_back(screen);
    }
  });
  // Read out first because `strong` is moved away among the arguments of the spawn call.
  auto executor = strong->executor;
  // The values are passed as parameters, not captured: a coroutine keeps its parameters in its own
  // frame, while captures would die with the temporary lambda.
  asyncrt::spawn(executor,
                 [](std::string kind, std::string id, std::vector<Screen> screens,
                    std::shared_ptr<Host> host) -> asyncrt::Task<void> {
                   (void)co_await relay_push_task(std::move(kind), std::move(id), std::move(screens), std::move(host));
                 }(std::move(kind), std::move(id), std::move(screens), std::move(strong)));
}

// Gives nothing on success or when there is no target, else the reason as text. An error in the
// answer ends the task before any gone screens are read.
asyncrt::Task<std::optional<std::string>> relay_push_task(std::string kind, std::string id, std::vector<Screen> screens,
                                                          std::shared_ptr<Host> host) {
  auto targets = push_targets(screens);
  if (targets.empty()) co_return std::nullopt;
  std::map<std::string, std::string> pushed_tokens;
  for (const auto& screen : screens) {
    if (screen.push) pushed_tokens.emplace(screen.id, screen.push->token);
  }
  auto [sender, receiver] = asyncrt::oneshot_channel<Value>();
  // The request's number once it is queued, or nothing without a ready relay link.
  auto ref = host->with_link([&](RelayLink& link) -> std::optional<std::uint64_t> {
    // The writer is set when the socket is installed, but `connected` turns true only at the
    // relay's ready message, so both are checked.
    if (!link.writer || !link.connected) return std::nullopt;
    auto ref = ++link.next_ref;
    // Entered before the message is queued, so the answer cannot arrive ahead of its table entry.
    link.pending_requests.emplace(ref, std::move(sender));
    Value message = Value::object();
    message["op"] = "push";
    message["ref"] = ref;
    message["kind"] = kind;
    message["id"] = id;
    message["targets"] = std::move(targets);
    queue_relay_message(link, message);
    return ref;
  });
  if (!ref) co_return "not connected to the relay";
  auto answer = co_await answer_of(*host, *ref, receiver);
  if (!answer) co_return answer.error();
  if (answer->contains("error") && (*answer)["error"].is_string()) co_return (*answer)["error"].get<std::string>();
  auto gone = gone_screens(*answer);
  if (!gone.empty()) remove_gone_registrations(*host, gone, pushed_tokens);
  co_return std::nullopt;
}

void complete_relay_request(Host& host, const Value& message) {
  std::uint64_t ref = 0;
  if (message.is_object() && message.contains("ref")) {
    const auto& value = message["ref"];
    // Any other type leaves ref at 0. A ref not in the table, such as that of a second answer to
    // one request, is dropped silently.
    if (value.is_number_unsigned()) ref = value.get<std::uint64_t>();
  }
  auto waiting = host.with_link([ref](RelayLink& link) -> std::optional<asyncrt::OneshotSender<Value>> {
    auto found = link.pending_requests.find(ref);
    if (found == link.pending_requests.end()) return std::nullopt;
    auto sender = std::move(found->second);
    link.pending_requests.erase(found);
    return sender;
  });
  // Sent after with_link has returned, so the waiting task is not woken while the link is held.
  if (waiting) (void)waiting->send(message);
}

}  // namespace relaykit
