#include "host/relay_dispatch.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "host/channel_handshake.h"
#include "host/host.h"
#include "host/pairing_exchange.h"
#include "host/relay_fields.h"
#include "host/relay_requests.h"
#include "host/relay_send.h"

namespace relaykit {

namespace {

using common::json::Value;

constexpr std::string_view kNewerConnection = "This screen opened a newer connection.";

// A screen that already has as many connections as it may (a tablet that reconnects
// without closing, say) loses its oldest: the relay is asked to drop it and it closes.
void make_room_for_connection(Host& host, RelayLink& link, const std::string& screen_id) {
  std::vector<std::shared_ptr<ScreenConnection>> same;
  for (const auto& [cid, connection] : link.connections) {
    if (connection->screen_id == screen_id) same.push_back(connection);
  }
  std::sort(same.begin(), same.end(), [](const auto& a, const auto& b) { return a->opened < b->opened; });
  auto most = std::max<std::size_t>(link.load->limits.screen_connections, 1);
  for (std::size_t i = 0; i + most <= same.size(); ++i) {
    auto kick = relay_op("kick", same[i]->cid);
    kick["reason"] = kNewerConnection;
    queue_relay_message(link, kick);
    close_connection(host, link, same[i]->cid, "replaced");
  }
}

// A new connection under a cid that is taken replaces the old one, whose channel ends:
// its pairings and pairing log entries stay, as the relay may still answer them.
void open_connection(Host& host, std::uint32_t cid, const Value& message) {
  auto info = message.find("info");
  auto device = member_text(message, "device");
  host.with_link([&](RelayLink& link) {
    auto connection = std::make_shared<ScreenConnection>(
        cid, std::move(device), info != message.end() && info->is_object() ? *info : Value(), link.load);
    connection->opened = ++link.opened;
    if (auto replaced = link.connections.extract(cid)) {
      drop_channel(host, link, *replaced.mapped(), "replaced", "closed");
      replaced.mapped()->request_turns->close();
    }
    make_room_for_connection(host, link, connection->screen_id);  // the new one is not yet among them
    link.connections[cid] = std::move(connection);
  });
}

void close_screen_connection(Host& host, std::uint32_t cid) {
  host.with_link([&](RelayLink& link) { close_connection(host, link, cid, "closed"); });
}

void mark_ready(Host& host) {
  host.with_link([](RelayLink& link) {
    link.connected = true;
    link.error.reset();
  });
  send_host_event(host, HostEvent{HostEvent::Connected{registered_host_id(host).value_or("")}});
}

}  // namespace

void handle_relay_message(Host& host, std::string_view text) {
  auto parsed = common::json::read(text);
  if (!parsed || !parsed->is_object()) return;
  const auto& message = *parsed;
  auto op_member = message.find("op");
  if (op_member == message.end() || !op_member->is_string()) return;
  const auto& op = op_member->get_ref<const std::string&>();
  auto cid = read_cid(message);
  if (op == "open") {
    open_connection(host, cid, message);
  } else if (op == "close") {
    close_screen_connection(host, cid);
  } else if (op == "ready") {
    mark_ready(host);
  } else if (op == "pair") {
    start_pairing(host, cid, message);
  } else if (op == "pair-nonce") {
    reveal_pairing(host, cid, message);
  } else if (op == "hs1") {
    open_channel(host, cid, message);
  } else if (op == "push-result") {
    complete_relay_request(host, message);
  }
}

}  // namespace relaykit
