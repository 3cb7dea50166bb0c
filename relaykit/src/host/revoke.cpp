/*
 * Removes a screen's record, then tells and closes its connections and announces the removal. The
 * record goes first, so that a lookup made while the channels are being told no longer finds the
 * screen. The connections are gathered before anything is sent, since closing them changes the
 * table they are found in.
 */
#include "host/revoke.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "host/channel_frames.h"
#include "host/host.h"
#include "host/relay_requests.h"
#include "host/relay_send.h"

namespace relaykit {

namespace {

std::optional<Screen> take_screen(Host& host, std::string_view screen_id) {
  return host.with_state([&](HostState& state) -> std::optional<Screen> {
    auto& screens = state.screens;
    auto found = std::find_if(screens.begin(), screens.end(), [&](const Screen& s) { return s.id == screen_id; });
    if (found == screens.end()) return std::nullopt;
    // Moved out before the erase, because the event and the push still need the record.
    Screen removed = std::move(*found);
    screens.erase(found);
    return removed;
  });
}

// A screen can have several connections. The shared pointers keep them alive once the link lock is
// released.
std::vector<std::shared_ptr<ScreenConnection>> connections_of(Host& host, std::string_view screen_id) {
  std::vector<std::shared_ptr<ScreenConnection>> out;
  host.with_link([&](const RelayLink& link) {
    for (const auto& [cid, connection] : link.connections) {
      if (connection->screen_id == screen_id) out.push_back(connection);
    }
  });
  return out;
}

// For screen "tab", the remover "tab" gives "self" and "pad" gives "screen".
std::string_view remover_word(std::string_view screen_id, const std::optional<std::string>& remover) {
  if (!remover) return "computer";
  return *remover == screen_id ? "self" : "screen";
}

// The kick follows what the screen was sent, "revoked" last, which it still gets.
void kick_and_close(Host& host, const std::vector<std::shared_ptr<ScreenConnection>>& connections) {
  host.with_link([&](RelayLink& link) {
    for (const auto& connection : connections) {
      auto kick = relay_op("kick", connection->cid);
      kick["reason"] = kRevokedKickReason;
      queue_relay_message_after_frames(link, connection->cid, kick);
      close_connection(host, link, connection->cid, "revoked", QueuedFrames::Send);
    }
  });
}

}  // namespace

bool revoke_screen(Host& host, std::string_view screen_id, std::optional<std::string> remover) {
  // Finding and erasing happen in one with_state call, so of two revocations at once only one gets
  // the record; the other returns false.
  auto removed = take_screen(host, screen_id);
  if (!removed) return false;
  persist_host_state(host);

  auto connections = connections_of(host, screen_id);
  common::json::Value told{{"by", remover_word(screen_id, remover)}, {"t", "revoked"}};
  for (const auto& connection : connections) send_channel_message(host, *connection, told);
  kick_and_close(host, connections);

  send_host_event(host, HostEvent{HostEvent::Revoked{*removed, remover}});
  if (host.config.push_events)
    push_to_screens(host, "remote.revoked", removed->id, PushSelection{PushSelection::All{}});
  return true;
}

}  // namespace relaykit
