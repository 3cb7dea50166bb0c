#include "host/relay_dispatch.h"

#include "host/channel_handshake.h"
#include "host/host.h"
#include "host/pairing_exchange.h"
#include "host/relay_fields.h"
#include "host/relay_requests.h"

namespace relaykit {

namespace {

using common::json::Value;

// A new connection under a cid that is taken replaces the old one, whose channel ends:
// its pairings and pairing log entries stay, as the relay may still answer them.
void open_connection(Host& host, std::uint32_t cid, const Value& message) {
  auto info = message.find("info");
  auto device = member_text(message, "device");
  host.with_link([&](RelayLink& link) {
    auto connection = std::make_shared<ScreenConnection>(
        cid, std::move(device), info != message.end() && info->is_object() ? *info : Value(), link.load);
    auto replaced = std::exchange(link.connections[cid], std::move(connection));
    if (!replaced) return;
    drop_channel(host, *replaced, "replaced", "closed");
    replaced->request_turns->close();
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
