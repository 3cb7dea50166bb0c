// The pairing exchange with a screen over the relay: "pair" (commit to the host's nonce),
// "pair-nonce" (reveal it and ask the person), the person's answer and the time-out.
//
// "pair" and "pair-nonce" run on the relay client's task; on_pairing_answer runs on the
// shell's dialog thread; expire_pairing is a task of its own per pairing. They share the
// pending pairings in the host's RelayLink, under its link lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "asyncrt/runtime.h"
#include "common/json.h"

namespace relaykit {

class Host;

constexpr std::size_t kPairingNonceSize = 32;
constexpr std::size_t kPairingIdBytes = 9;
constexpr std::size_t kScreenNameMax = 60;      // characters
constexpr std::size_t kScreenPlatformMax = 20;  // characters
constexpr std::string_view kDefaultScreenName = "A screen";

// The "reason" texts of "pair-denied".
constexpr std::string_view kDeniedBadKey = "Bad device key.";
constexpr std::string_view kDeniedTooMany = "Too many pairing requests. Try again later.";
constexpr std::string_view kDeniedBadMessage = "Bad pairing message.";
constexpr std::string_view kDeniedByPerson = "Not allowed on the computer.";
constexpr std::string_view kDeniedTimedOut = "The pairing request timed out.";
constexpr std::string_view kDeniedNotSaved = "The computer could not save the pairing.";

// "pair" on the relay connection `cid`.
void start_pairing(Host& host, std::uint32_t cid, const common::json::Value& message);
// "pair-nonce" on the relay connection `cid`.
void reveal_pairing(Host& host, std::uint32_t cid, const common::json::Value& message);

enum class PairingAnswer { Allow, Deny };

// The person's answer to the pairing request `id`; true when it ended a pending pairing.
// Allow finds only a pairing whose code was shown; deny finds one in any state. May be
// called from any thread; blocks on the state file's save.
bool on_pairing_answer(Host& host, std::string_view id, PairingAnswer answer);

// Ends the pairing `id` as expired once `ttl` has passed, unless it ended before.
asyncrt::Task<void> expire_pairing(std::weak_ptr<Host> host, std::string id, std::chrono::milliseconds ttl);

}  // namespace relaykit
