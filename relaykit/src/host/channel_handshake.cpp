#include "host/channel_handshake.h"

#include "crypto/channel.h"
#include "host/clock.h"
#include "host/host.h"
#include "host/relay_fields.h"
#include "host/relay_send.h"

namespace relaykit {

namespace {

// New keys restart both counters; pieces of a message begun under the old keys are gone.
// "hs2" is queued as they are installed, under the keys lock, so that every frame sealed
// with them is queued behind it: before "hs2" the screen cannot open them. As a relay op
// it leaves before the frames queued; those sealed with the old keys are dropped first,
// as the screen cannot open them after "hs2".
void install_keys(Host& host, ScreenConnection& connection, ChannelKeys keys, const common::json::Value& hs2) {
  host.with_link([&](RelayLink& link) {
    std::lock_guard lock(connection.keys_mutex);
    connection.keys.emplace(std::move(keys));
    if (link.writer) link.writer->drop(connection.cid);
    queue_relay_message(link, hs2);
  });
  {
    std::lock_guard lock(connection.pieces_mutex);
    connection.pieces.clear();
  }
  connection.greeted.store(false);
}

void mark_seen(Host& host, const std::string& screen_id) {
  host.with_state([&](HostState& state) {
    for (auto& screen : state.screens) {
      if (screen.id == screen_id) {
        screen.last_seen = now_ms();
        break;
      }
    }
  });
  persist_host_state(host);
}

// The previous channel on this connection ends as "closed"; the new one gets its entry.
std::uint64_t log_new_channel(Host& host, ScreenConnection& connection, const Screen& screen) {
  {
    std::lock_guard lock(connection.channel_log_mutex);
    if (auto previous = std::exchange(connection.channel_log, std::nullopt)) {
      finish_log_entry(host, *previous, "closed", true);
    }
  }
  auto log_id = append_log_entry(host, "channel", screen.id, screen.name, connection.info);
  std::lock_guard lock(connection.channel_log_mutex);
  connection.channel_log = log_id;
  return log_id;
}

}  // namespace

void open_channel(Host& host, std::uint32_t cid, const common::json::Value& message) {
  auto connection = find_connection(host, cid);
  if (!connection) return;
  auto screen = find_screen(host, connection->screen_id);
  if (!screen) {
    send_to_relay(host, relay_op("unpaired", cid));
    return;
  }
  auto accepted = accept_channel(host.key, screen->pub, member_text(message, "e"), member_text(message, "n"),
                                 registered_host_id(host).value_or(""), connection->screen_id);
  if (!accepted) {
    auto kick = relay_op("kick", cid);
    kick["reason"] = kHandshakeFailed;
    send_to_relay(host, kick);
    return;
  }
  auto answer = relay_op("hs2", cid);
  answer["e"] = accepted->e;
  answer["n"] = accepted->n;
  install_keys(host, *connection, std::move(accepted->keys), answer);
  mark_seen(host, screen->id);
  auto log_id = log_new_channel(host, *connection, *screen);
  send_host_event(host, HostEvent{HostEvent::ChannelOpened{screen->id, log_id}});
}

}  // namespace relaykit
