// A snapshot of the remote-screens host for the shell's status commands, and
// its JSON form.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/pairing.h"
#include "host/ticket_source.h"

namespace shell {

struct RemoteStatus {
  std::string relay;
  std::string product;
  bool enabled = false;
  bool connected = false;
  std::optional<std::string> host_id;
  std::optional<std::string> error;
  std::string fingerprint;         // "1234 5678 9012"
  std::string fingerprint_digits;  // "123456789012"
  std::string host_name;
  std::vector<relaykit::ScreenStatus> screens;
  std::vector<relaykit::PairingRequest> pairings;
  Account account = Account::Unknown;
};

// Takes each of the host's locks in turn, never two at once. When the account
// is signed out and the host is on but not connected, wakes the relay client
// once so that it asks for a new ticket. Any thread.
RemoteStatus build_remote_status(const SharedAccount* account, relaykit::Host& host);

// One compact JSON object; absent values are written as null.
std::string serialize_remote_status(const RemoteStatus& status);

}  // namespace shell
