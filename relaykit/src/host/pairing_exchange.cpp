/*
 * Carries a pairing from the screen's first message to its end. start_pairing checks the screen
 * and sends a commitment to the host's nonce; reveal_pairing takes the screen's nonce, derives the
 * code, sends the host's nonce and asks the person. The person's answer and the time-out then
 * compete for the same entry in the RelayLink's list: whichever removes it ends the pairing, and
 * the other finds nothing. The list is changed inside with_link, while saving the state and
 * sending events happen outside it.
 */
#include "host/pairing_exchange.h"

#include <algorithm>
#include <cstdio>
#include <variant>

#include "asyncrt/timer.h"
#include "crypto/encoding.h"
#include "crypto/fingerprint.h"
#include "crypto/random.h"
#include "host/clock.h"
#include "host/host.h"
#include "host/relay_fields.h"
#include "host/relay_requests.h"
#include "host/relay_send.h"

namespace relaykit {

namespace {

using common::json::Value;

Value pair_denied(std::uint32_t cid, std::string_view reason) {
  auto message = relay_op("pair-denied", cid);
  message["reason"] = reason;
  return message;
}

// "pk" of "pair", decoded and checked.
std::optional<Bytes> read_screen_key(const Value& message) {
  // import_public_key serves only as a check: the raw bytes are kept, because the commitment, the
  // code and the stored key are all made from them.
  auto bytes = decode_base64url(member_text(message, "pk"));
  if (!bytes || !import_public_key(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// The name as the person will see it: no control characters, trimmed and cut.
std::string read_screen_name(const Value& message) {
  auto name = member_text_or_none(message, "name");
  // Only a missing name gets the default here. A name that is empty after trimming stays empty,
  // and allow_pairing puts in the default when it makes the stored screen.
  if (!name) return std::string(kDefaultScreenName);
  return trim_and_cut(strip_control_characters(*name), kScreenNameMax);
}

std::string read_screen_platform(const Value& message) {
  return trim_and_cut(member_text_or_none(message, "platform").value_or(""), kScreenPlatformMax);
}

// Takes the first pending pairing with this id out of the list; with `shown_only`, only
// one whose code exists.
std::optional<PendingPairing> take_pairing(Host& host, std::string_view id, bool shown_only) {
  // Finding and removing happen in one with_link call, so when an answer and the time-out arrive
  // together, just one of them gets the pairing.
  return host.with_link([&](RelayLink& link) -> std::optional<PendingPairing> {
    auto& pairings = link.pairings;
    auto found = std::find_if(pairings.begin(), pairings.end(), [&](const PendingPairing& p) {
      return p.id == id && (!shown_only || p.code.has_value());
    });
    if (found == pairings.end()) return std::nullopt;
    auto pairing = std::move(*found);
    pairings.erase(found);
    return pairing;
  });
}

struct StoredScreen {
  bool replaced = false;  // a screen with the same id was stored before
};

// Replaces every stored screen with the new one's id by the new screen and saves the
// state. When the save fails the state goes back to the screens it held, so that a
// pairing the file does not hold opens no channel either.
std::expected<StoredScreen, StoreError> store_screen(Host& host, const Screen& screen) {
  std::vector<std::pair<std::size_t, Screen>> removed;
  host.with_state([&](HostState& state) {
    auto& screens = state.screens;
    for (std::size_t i = 0; i < screens.size();) {
      if (screens[i].id == screen.id) {
        // The index is the place in the list before any removal. With A, X, B, X and a new X, the
        // first old one goes at i = 1 with none removed (1), the second at i = 2 with one removed
        // (3).
        removed.emplace_back(i + removed.size(), std::move(screens[i]));
        screens.erase(screens.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    screens.push_back(screen);
  });
  auto saved = save_host_state(host);
  if (saved) return StoredScreen{!removed.empty()};
  host.with_state([&](HostState& state) {
    auto& screens = state.screens;
    // Compares the whole screen and not just the id, so a different entry stored under the same id
    // while the save ran is left alone.
    if (auto added = std::find(screens.begin(), screens.end(), screen); added != screens.end()) screens.erase(added);
    // When such an entry holds the id now, the old ones stay out, so that one id does not stand
    // for two keys.
    bool id_taken = std::any_of(screens.begin(), screens.end(), [&](const Screen& s) { return s.id == screen.id; });
    if (!id_taken) {
      for (auto& [index, old] : removed) {
        // The indexes ascend, so each insert finds the earlier ones already back: A, B becomes A,
        // X, B and then A, X, B, X. The min covers a list that became shorter in the meantime.
        screens.insert(screens.begin() + static_cast<std::ptrdiff_t>(std::min(index, screens.size())), std::move(old));
      }
    }
  });
  return std::unexpected(saved.error());
}

// A new key for a screen id ends every channel made with its old key: the screen's other
// connections are closed, and the pairing's own connection loses its keys.
void end_channels_of_old_key(Host& host, const std::string& screen_id, std::uint32_t pairing_cid) {
  host.with_link([&](RelayLink& link) {
    std::vector<std::uint32_t> others;
    for (auto& [cid, connection] : link.connections) {
      if (connection->screen_id != screen_id) continue;
      if (cid == pairing_cid) {
        drop_channel(host, link, *connection, "replaced", "closed");
      } else {
        // Collected first and closed after the loop, since removing an entry from the map while
        // walking it would invalidate the iterator.
        others.push_back(cid);
      }
    }
    for (auto cid : others) close_connection(host, link, cid, "replaced");
  });
}

// True means that the pairing ended, not that the screen was stored: a failed save returns true as
// well. Taking the pairing out first keeps the time-out from ending it during the save.
bool allow_pairing(Host& host, std::string_view id) {
  auto pairing = take_pairing(host, id, true);
  if (!pairing) return false;
  Screen screen{pairing->screen_id, pairing->name.empty() ? std::string(kDefaultScreenName) : pairing->name,
                pairing->platform,  encode_base64url(pairing->screen_key),
                std::nullopt,       now_ms(),
                std::nullopt,       std::nullopt};
  // Saved before the screen hears "pair-ok", so that it is not told of a pairing the state file
  // lacks.
  auto stored = store_screen(host, screen);
  if (!stored) {
    std::fprintf(stderr, "paired screens: the pairing could not be saved (%s)\n", stored.error().message.c_str());
    send_to_relay(host, pair_denied(pairing->cid, kDeniedNotSaved));
    finish_log_entry(host, pairing->log_id, "failed", false);
    send_host_event(host, HostEvent{HostEvent::PairingEnded{pairing->id, pairing->screen_id, "failed"}});
    return true;
  }
  // The old channels end before "pair-ok" is sent, so that what the screen sets up in reply is not
  // closed along with them.
  if (stored->replaced) end_channels_of_old_key(host, screen.id, pairing->cid);
  send_to_relay(host, relay_op("pair-ok", pairing->cid));
  finish_log_entry(host, pairing->log_id, "allowed", false);
  send_host_event(host, HostEvent{HostEvent::PairingEnded{pairing->id, pairing->screen_id, "allowed"}});
  send_host_event(host, HostEvent{HostEvent::Paired{screen}});
  if (host.config.push_events) {
    // The new screen is left out of this push; it learns of the pairing from "pair-ok".
    push_to_screens(host, "remote.paired", screen.id, PushSelection{PushSelection::Except{{screen.id}}});
  }
  return true;
}

bool deny_pairing(Host& host, std::string_view id) {
  auto pairing = take_pairing(host, id, false);
  if (!pairing) return false;
  send_to_relay(host, pair_denied(pairing->cid, kDeniedByPerson));
  finish_log_entry(host, pairing->log_id, "denied", false);
  send_host_event(host, HostEvent{HostEvent::PairingEnded{pairing->id, pairing->screen_id, "denied"}});
  return true;
}

}  // namespace

void start_pairing(Host& host, std::uint32_t cid, const Value& message) {
  auto screen_key = read_screen_key(message);
  if (!screen_key) {
    send_to_relay(host, pair_denied(cid, kDeniedBadKey));
    return;
  }
  auto device = member_text(message, "device");
  auto name = read_screen_name(message);
  auto platform = read_screen_platform(message);

  // How many pairings wait, or nothing when this connection may not pair.
  auto pending = host.with_link([&](RelayLink& link) -> std::optional<std::size_t> {
    auto found = link.connections.find(cid);
    if (found == link.connections.end()) return std::nullopt;
    // The relay announced who is on this connection; a screen cannot pair as another.
    if (found->second->screen_id != device) {
      queue_relay_message(link, pair_denied(cid, kDeniedBadMessage));
      return std::nullopt;
    }
    return link.pairings.size();
  });
  if (!pending) return;
  // The limit counts the pairings of all connections, and is tested before anything is added: with
  // a limit of 3 and 3 waiting, the next "pair" is denied and gets no log entry here.
  if (*pending >= host.config.pending_pairings_max) {
    send_to_relay(host, pair_denied(cid, kDeniedTooMany));
    return;
  }

  auto host_nonce = secure_random_bytes(kPairingNonceSize);
  auto id = host.with_link([&](RelayLink& link) -> std::optional<std::string> {
    auto found = link.connections.find(cid);
    // Looked up again because the connection can go between the two with_link calls; a pairing
    // added after that would have no screen to finish it.
    if (found == link.connections.end()) return std::nullopt;
    auto& connection = *found->second;
    auto log_id = append_log_entry(host, "pairing", device, name, connection.info);
    {
      std::lock_guard logs(connection.pairing_logs_mutex);
      connection.pairing_logs.push_back(log_id);
    }
    // 9 bytes are 72 bits, which make 12 base64url characters with no padding.
    auto id = encode_base64url(secure_random_bytes(kPairingIdBytes));
    link.pairings.push_back(
        PendingPairing{id, device, name, platform, *screen_key, host_nonce, std::nullopt, now_ms(), log_id, cid});
    return id;
  });
  if (!id) return;
  // Started only when the pairing is in the list, so that even a very short ttl finds it. The weak
  // pointer lets the host go while the task sleeps.
  asyncrt::spawn(host.executor, expire_pairing(host.weak(), *id, host.config.pairing_ttl));

  // Binds the host to its nonce without showing it. As reveal_pairing sends the nonce only after
  // the screen's has come, neither side can choose its own to steer the code.
  auto commit = pairing_commitment(host.key.public_key(), *screen_key, host_nonce);
  auto answer = relay_op("pair-commit", cid);
  answer["pk"] = encode_base64url(host.key.public_key());
  answer["commit"] = encode_base64url(commit);
  send_to_relay(host, answer);
}

namespace {

// What a screen's nonce does to its pairing: nothing waits for it, it is not a nonce
// (the pairing ends), or the code now exists and the person is asked.
struct NoPairing {};
// Carries the log id out of with_link, where the pairing that held it has been erased.
struct BadNonce {
  std::uint64_t log_id = 0;
};
using Revealed = std::variant<NoPairing, BadNonce, PairingRequest>;

}  // namespace

void reveal_pairing(Host& host, std::uint32_t cid, const Value& message) {
  auto revealed = host.with_link([&](RelayLink& link) -> Revealed {
    auto& pairings = link.pairings;
    // A pairing that has a code is passed over, so a repeated "pair-nonce" cannot change the code
    // the person is looking at.
    auto found = std::find_if(pairings.begin(), pairings.end(),
                              [&](const PendingPairing& p) { return p.cid == cid && !p.code; });
    if (found == pairings.end()) return NoPairing{};

    auto screen_nonce = decode_base64url(member_text(message, "n"));
    if (!screen_nonce || screen_nonce->size() != kPairingNonceSize) {
      // Copied before the erase, which invalidates the iterator.
      auto log_id = found->log_id;
      pairings.erase(found);
      return BadNonce{log_id};
    }
    found->code = short_code(found->screen_key, host.key.public_key(), *screen_nonce, found->host_nonce);
    // The optional holds a value here because the code was set just above.
    auto request = *to_pairing_request(*found);
    auto reveal = relay_op("pair-reveal", cid);
    reveal["n"] = encode_base64url(found->host_nonce);
    // Queued before the person is asked, and so ahead of the "pair-ok" or "pair-denied" that the
    // answer brings.
    queue_relay_message(link, reveal);
    return request;
  });

  if (auto* bad = std::get_if<BadNonce>(&revealed)) {
    finish_log_entry(host, bad->log_id, "cancelled", false);
    send_to_relay(host, pair_denied(cid, kDeniedBadMessage));
    return;
  }
  auto* request = std::get_if<PairingRequest>(&revealed);
  if (!request) return;
  send_host_event(host, HostEvent{HostEvent::PairingRequested{*request}});
  // Called outside with_link, so a callback that answers at once can take the link lock itself.
  if (host.config.on_pairing_request) host.config.on_pairing_request(*request);
}

bool on_pairing_answer(Host& host, std::string_view id, PairingAnswer answer) {
  return answer == PairingAnswer::Allow ? allow_pairing(host, id) : deny_pairing(host, id);
}

asyncrt::Task<void> expire_pairing(std::weak_ptr<Host> weak_host, std::string id, std::chrono::milliseconds ttl) {
  co_await asyncrt::sleep_for(ttl);
  auto host = weak_host.lock();
  if (!host) co_return;
  // An answered pairing is no longer in the list, so nobody has to cancel this task: it wakes,
  // finds nothing and ends.
  auto pairing = take_pairing(*host, id, false);
  if (!pairing) co_return;
  send_to_relay(*host, pair_denied(pairing->cid, kDeniedTimedOut));
  finish_log_entry(*host, pairing->log_id, "expired", true);
  send_host_event(*host, HostEvent{HostEvent::PairingEnded{pairing->id, pairing->screen_id, "expired"}});
}

}  // namespace relaykit
