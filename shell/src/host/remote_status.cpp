// The host's status snapshot and its JSON form.
#include "host/remote_status.h"

#include <mutex>

#include "common/json.h"
#include "crypto/fingerprint.h"

namespace shell {

namespace {

// Takes a copy, so the caller's configuration keeps its own spelling. Every slash at the end goes:
// "relay//" becomes "relay", and a text of slashes alone becomes empty.
std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Both arms are built as Ordered so that the conditional has one type. An absent text becomes
// null, so its key stays in the object instead of going missing.
common::json::Ordered optional_text(const std::optional<std::string>& text) {
  return text ? common::json::Ordered(*text) : common::json::Ordered(nullptr);
}

common::json::Ordered screen_json(const relaykit::ScreenStatus& screen) {
  common::json::Ordered out = common::json::Ordered::object();
  out["id"] = screen.id;
  out["name"] = screen.name;
  out["platform"] = screen.platform;
  out["pairedAt"] = screen.paired_at;
  out["lastSeen"] = screen.last_seen ? common::json::Ordered(*screen.last_seen) : common::json::Ordered(nullptr);
  out["online"] = screen.online;
  out["signing"] = screen.signing;
  out["push"] = optional_text(screen.push);
  return out;
}

}  // namespace

// The fields are read under separate locks, so the snapshot is not one instant: the link may
// change between reading connected and reading enabled. A null account is allowed and gives
// Unknown.
RemoteStatus build_remote_status(const SharedAccount* account, relaykit::Host& host) {
  RemoteStatus status;
  status.account = account ? account->get() : Account::Unknown;
  // Whatever is needed from the link is copied out inside this call, as the reference is lent to
  // the callback. A pairing that to_pairing_request turns into nothing is left out, so the list
  // can be shorter than the link's own.
  host.with_link([&](const relaykit::RelayLink& link) {
    status.connected = link.connected;
    status.error = link.error;
    for (const auto& pairing : link.pairings) {
      if (auto request = relaykit::to_pairing_request(pairing)) status.pairings.push_back(std::move(*request));
    }
  });
  status.enabled = host.with_state([](const relaykit::HostState& state) { return !state.disabled; });
  status.host_id = relaykit::registered_host_id(host);
  status.screens = relaykit::screen_statuses(host);
  status.host_name = relaykit::host_name(host);
  status.relay = without_trailing_slashes(host.config.relay);
  status.product = host.config.product;
  status.fingerprint = relaykit::fingerprint_digits(host.key.public_key());
  status.fingerprint_digits = relaykit::key_fingerprint(host.key.public_key());
  // Must come after account, connected and enabled are filled in. With a null account the value is
  // Unknown, so that caller never causes a wake.
  if (status.account == Account::SignedOut && status.enabled && !status.connected) host.wake->notify_one();
  return status;
}

std::string serialize_remote_status(const RemoteStatus& status) {
  common::json::Ordered out = common::json::Ordered::object();
  out["relay"] = status.relay;
  out["product"] = status.product;
  out["enabled"] = status.enabled;
  out["connected"] = status.connected;
  out["hostId"] = optional_text(status.host_id);
  out["error"] = optional_text(status.error);
  out["fingerprint"] = status.fingerprint;
  out["fingerprintDigits"] = status.fingerprint_digits;
  out["hostName"] = status.host_name;
  // Each array is filled before the next key is added to out, so neither reference is used after
  // the object has grown again.
  auto& screens = out["screens"] = common::json::Ordered::array();
  for (const auto& screen : status.screens) screens.push_back(screen_json(screen));
  auto& pairings = out["pairings"] = common::json::Ordered::array();
  for (const auto& request : status.pairings) pairings.push_back(relaykit::pairing_request_json(request));
  out["name"] = status.host_name;
  out["account"] = account_name(status.account);
  return common::json::write(out);
}

}  // namespace shell
