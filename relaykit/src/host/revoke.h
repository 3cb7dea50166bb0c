// Ending a screen's pairing: its record goes, its open channels are told and closed,
// the relay drops its connections and the other screens hear of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace relaykit {

class Host;

// What the removed screen's channels are told: "computer", "self" or "screen".
constexpr std::string_view kRevokedKickReason = "This screen was removed on the computer.";

// `remover` is the screen that asked (itself, or the signer of a decision); none when the
// computer removes it. False, with nothing sent, when no such screen is stored.
bool revoke_screen(Host& host, std::string_view screen_id, std::optional<std::string> remover);

}  // namespace relaykit
