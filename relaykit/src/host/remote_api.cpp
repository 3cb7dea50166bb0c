/*
 * Answers a paired screen's requests to the host's own routes. route_remote_api splits off the
 * query, reads the body as JSON and picks a handler, which returns its status and JSON through
 * answer or refuse; a screen's removal of itself is the one answer built with the revoke flag set.
 * Handlers get the asking screen's record as a copy, so update_screen finds the stored record
 * again by id before it writes. A change goes to the state in memory, then to the store, and only
 * then to the log and the listeners.
 */
#include "host/remote_api.h"

#include <algorithm>
#include <charconv>

#include "common/unicode.h"
#include "crypto/encoding.h"
#include "crypto/fingerprint.h"
#include "crypto/p256.h"
#include "host/decision.h"
#include "host/host.h"
#include "host/revoke.h"

namespace relaykit {

namespace {

using common::json::Value;

constexpr std::uint64_t kLogLimitDefault = 100;
constexpr std::uint64_t kLogLimitMax = 1000;
constexpr std::size_t kNameMax = 60;
constexpr std::size_t kPlatformMax = 20;
constexpr std::size_t kPushTokenMax = 4096;
constexpr std::string_view kScreensPrefix = "/_remote/screens/";
constexpr std::string_view kLocalOnly = "Only on the computer itself.";

RemoteApiAnswer answer(std::uint16_t status, const Value& value) { return {json_response(status, value), false}; }
RemoteApiAnswer refuse(std::uint16_t status, std::string_view code, std::string_view message) {
  return {error_json(status, code, message), false};
}

// No body and a body that is not JSON both become null, which the handlers treat as an object
// without members: a PUT then asks for no changes, and a DELETE carries no decision.
Value body_json(const std::optional<Bytes>& body) {
  if (!body) return Value();
  auto read = common::json::read(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
  return read ? std::move(*read) : Value();
}

// The first `count` characters of valid UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count) {
  // Counts code points, not bytes, so that the cut never falls inside a UTF-8 sequence: 60 times
  // "é" is kept whole although it is 120 bytes.
  auto points = common::unicode::to_code_points(text);
  if (points.size() > count) points.resize(count);
  return common::unicode::to_utf8(points);
}

// The first "limit=" part decides, and later ones are not read. With "a=1&limit=+5000" the part
// "a=1" is passed over, start moves to 4, the plus is dropped and 5000 is cut to 1000. "limit=0"
// gives 1, while "limit=" and "limit=-5" give the default 100.
std::uint64_t log_limit(std::string_view query) {
  std::size_t start = 0;
  while (start <= query.size()) {
    // Without a further '&' find returns npos, which min turns into the query's size; start then
    // becomes size + 1 and ends the loop.
    auto end = std::min(query.find('&', start), query.size());
    auto part = query.substr(start, end - start);
    if (part.starts_with("limit=")) {
      auto digits = part.substr(6);
      if (digits.starts_with('+')) digits.remove_prefix(1);
      std::uint64_t n = 0;
      if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return kLogLimitDefault;
      }
      auto [ptr, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // The text is all digits here, so only a number too large for 64 bits fails; it gives the
      // default, not the maximum.
      if (error != std::errc() || ptr != digits.data() + digits.size()) return kLogLimitDefault;
      return std::clamp<std::uint64_t>(n, 1, kLogLimitMax);
    }
    start = end + 1;
  }
  return kLogLimitDefault;
}

RemoteApiAnswer info(Host& host, const Screen& screen) {
  auto host_id = registered_host_id(host);
  // hostId is null while the host has no registered id.
  return answer(200, Value{{"fingerprint", fingerprint_digits(host.key.public_key())},
                           {"fingerprintDigits", key_fingerprint(host.key.public_key())},
                           {"hostId", host_id ? Value(*host_id) : Value()},
                           {"name", host_name(host)},
                           {"platform", host.config.platform},
                           {"product", host.config.product},
                           {"protocol", 2},
                           {"screen", remote_api::screen_json(screen)}});
}

RemoteApiAnswer log(Host& host, std::string_view query) {
  auto entries = recent_log_entries(host, log_limit(query));
  return answer(200, Value{{"entries", log_entries_value(entries)}});
}

RemoteApiAnswer screens(Host& host, const Screen& screen) {
  if (!host.config.screens_may_list) return refuse(403, "local_only", kLocalOnly);
  return answer(200, Value{{"screens", screen_statuses_value(screen_statuses(host), screen.id)}});
}

// The bytes are compared as unsigned ASCII ranges, so a byte of any multi-byte character fails the
// test.
bool usable_platform(std::string_view platform) {
  return !platform.empty() && std::all_of(platform.begin(), platform.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// The copy with the body's changes, or the refusal.
std::expected<Screen, RemoteApiAnswer> updated_screen(Screen copy, const Value& body) {
  // Null pointer for an absent key or a body that is no object. A key whose value is null still
  // gives a pointer, which is how "push": null (remove it) differs from no "push" at all (keep
  // it).
  auto member = [&](const char* key) -> const Value* {
    if (!body.is_object()) return nullptr;
    auto found = body.find(key);
    return found == body.end() ? nullptr : &*found;
  };
  if (auto* name = member("name"); name && name->is_string()) {
    // A long name is shortened, not refused, and an empty one leaves the name as it was.
    auto cut = first_characters(name->get<std::string>(), kNameMax);
    if (!cut.empty()) copy.name = std::move(cut);
  }
  if (auto* platform = member("platform"); platform && platform->is_string()) {
    auto cut = first_characters(platform->get<std::string>(), kPlatformMax);
    // Checked after the cut, so only the first 20 characters count; an unusable platform is
    // ignored, not refused.
    if (usable_platform(cut)) copy.platform = std::move(cut);
  }
  if (auto* sign_pub = member("signPub"); sign_pub && sign_pub->is_string()) {
    auto text = sign_pub->get<std::string>();
    auto bytes = decode_base64url(text);
    if (!bytes || !import_public_key(*bytes).has_value()) {
      return std::unexpected(refuse(400, "bad_key", "Bad signing key."));
    }
    // Once a key is stored, only the same text passes, so a screen may repeat its request but not
    // change the key.
    if (copy.signing_key && *copy.signing_key != text) {
      return std::unexpected(
          refuse(409, "signing_key_pinned", "This screen's signing key is pinned; pair again to change it."));
    }
    copy.signing_key = std::move(text);
  }
  if (auto* push = member("push")) {
    if (push->is_null()) {
      copy.push.reset();
    } else if (push->is_object()) {
      // A missing or non-string field reads as empty, which as a platform fails both checks below.
      auto field = [&](const char* key) {
        auto found = push->find(key);
        return found != push->end() && found->is_string() ? found->get<std::string>() : std::string();
      };
      auto sandbox = push->find("sandbox");
      PushRegistration registration{field("platform"), field("token"),
                                    sandbox != push->end() && sandbox->is_boolean() && sandbox->get<bool>()};
      // A "relay" registration may come without a token, but one over 4096 bytes is refused even
      // though it would be dropped; "apns" and "fcm" need a token of 1 to 4096 bytes.
      bool relay = registration.platform == "relay" && registration.token.size() <= kPushTokenMax;
      bool store = (registration.platform == "apns" || registration.platform == "fcm") && !registration.token.empty() &&
                   registration.token.size() <= kPushTokenMax;
      if (!relay && !store) return std::unexpected(refuse(400, "bad_push", "Bad push registration."));
      if (relay) registration.token.clear();
      copy.push = std::move(registration);
    }
  }
  return copy;
}

// Brings the log's screen names along after a rename, then tells the listeners.
void carry_rename(Host& host, const Screen& screen, const std::string& old_name, bool first) {
  // A first rename also covers the entries since the screen's newest allowed pairing. If that
  // pairing has id 8, entries 8 and 9 under the old name get the new one, while entry 3 from an
  // earlier pairing keeps its own. A later rename touches only channel entries that are still
  // open.
  host.with_log([&](std::vector<LogEntry>& log) {
    std::optional<std::uint64_t> threshold;
    if (first) {
      // Searched from the end, since the log is oldest first and an id may have been paired more
      // than once.
      auto found = std::find_if(log.rbegin(), log.rend(), [&](const LogEntry& e) {
        return e.screen == screen.id && e.kind == "pairing" && e.outcome == "allowed";
      });
      if (found != log.rend()) threshold = found->id;
    }
    bool changed = false;
    for (auto& entry : log) {
      if (entry.screen != screen.id || entry.screen_name != old_name) continue;
      bool open_channel = entry.kind == "channel" && !entry.disconnected_at;
      if (open_channel || (threshold && entry.id >= *threshold)) {
        entry.screen_name = screen.name;
        changed = true;
      }
    }
    // The new name is already stored by now, so a failed log save does not undo the rename.
    if (changed) (void)host.config.store->save_log(log);
  });
  host.name_changes.send(ScreenNameChange{screen.id, screen.name, old_name, first});
}

// The stored record of a screen, inside with_state.
std::optional<Screen*> stored_screen(HostState& state, std::string_view id) {
  // The pointer reaches into the screens vector: it must not outlive the with_state call, as
  // adding or removing a screen can move the records.
  auto& stored = state.screens;
  auto found = std::find_if(stored.begin(), stored.end(), [&](const Screen& s) { return s.id == id; });
  if (found == stored.end()) return std::nullopt;
  return &*found;
}

RemoteApiAnswer update_screen(Host& host, const Screen& screen, const Value& body) {
  // The whole body is checked on a copy first, so one bad member refuses the request with nothing
  // changed.
  auto updated = updated_screen(screen, body);
  if (!updated) return updated.error();
  std::optional<std::string> old_name;
  bool first = false;
  Screen before;
  bool stored = host.with_state([&](HostState& state) {
    // Looked up again because the screen may have been removed since its request came.
    auto found = stored_screen(state, screen.id);
    if (!found) return false;
    if ((*found)->name != updated->name) {
      old_name = (*found)->name;
      // Taken from the record before it is replaced: a body that brings both a name and the first
      // signing key still counts as the first rename.
      first = !(*found)->signing_key;
    }
    before = std::exchange(**found, *updated);
    return true;
  });
  if (!stored) return refuse(403, "revoked", "This screen was removed on the computer.");
  if (!save_host_state(host).has_value()) {
    // Not claimed as done: the record goes back to what is stored.
    host.with_state([&](HostState& state) {
      // The screen may have been removed in between; then there is nothing to put back.
      if (auto found = stored_screen(state, screen.id)) **found = std::move(before);
    });
    return refuse(500, "save_failed", "The computer could not save this screen's record.");
  }
  if (old_name) carry_rename(host, *updated, *old_name, first);
  return answer(200, Value{{"screen", remote_api::screen_json(*updated)}});
}

RemoteApiAnswer remove_screen(Host& host, const Screen& screen, std::string_view target, const Value& body) {
  Value ok{{"ok", true}};
  // Stands before the other checks, so a screen can remove itself without a signed decision and
  // with screens_may_remove off. It is not revoked here, because that would close its connection
  // before the answer is sent.
  if (target == screen.id) return {json_response(200, ok), true};
  if (!host.config.screens_may_remove) return refuse(403, "local_only", kLocalOnly);
  if (!find_screen(host, target)) return refuse(404, "no_screen", "No such screen.");
  std::string text;
  if (body.is_object()) {
    auto found = body.find("decision");
    if (found != body.end() && found->is_string()) text = found->get<std::string>();
  }
  auto decision = check_signed_decision(host, screen.id, text, target);
  if (!decision) {
    // A failed save is the computer's fault and answers 500; other errors concern the decision
    // itself and answer 403.
    if (decision.error() == DecisionError::SaveFailed) {
      return refuse(500, "save_failed", "The computer could not save the decision.");
    }
    return refuse(403, decision_error_code(decision.error()), "The signed decision was not accepted.");
  }
  // A decision can be validly signed and still say no, so passing the check is not enough to
  // revoke.
  if (decision->decision != "allow") return refuse(400, "not_allowed", "The decision was not to revoke.");
  revoke_screen(host, target, screen.id);
  return answer(200, ok);
}

}  // namespace

ScreenAnswer json_response(std::uint16_t status, const Value& value) {
  auto text = common::json::write(value);
  return ScreenAnswer{Bytes(text.begin(), text.end()), "application/json", status};
}

// Push and signing are shown only as flags, so neither the push token nor the key text reaches the
// screens that list this one.
Value remote_api::screen_json(const Screen& screen) {
  return Value{{"id", screen.id},
               {"name", screen.name},
               {"pairedAt", screen.paired_at},
               {"platform", screen.platform},
               {"push", screen.push.has_value()},
               {"signing", screen.signing_key.has_value()}};
}

RemoteApiAnswer route_remote_api(Host& host, const Screen& screen, std::string_view method, std::string_view path,
                                 const std::optional<Bytes>& body) {
  // "/_remote/log?limit=5" becomes the route "/_remote/log" and the query "limit=5"; without a '?'
  // the npos makes substr keep the whole path.
  auto question = path.find('?');
  auto route = path.substr(0, question);
  auto query = question == std::string_view::npos ? std::string_view() : path.substr(question + 1);
  auto json = body_json(body);
  if (method == "GET" && route == "/_remote/info") return info(host, screen);
  if (method == "GET" && route == "/_remote/log") return log(host, query);
  if (method == "GET" && route == "/_remote/screens") return screens(host, screen);
  if (method == "PUT" && route == "/_remote/screen") return update_screen(host, screen, json);
  // What follows the prefix is the target id exactly as sent, with no percent-decoding.
  if (method == "DELETE" && route.starts_with(kScreensPrefix)) {
    return remove_screen(host, screen, route.substr(kScreensPrefix.size()), json);
  }
  // A known path with another method ends here too, as 404.
  return refuse(404, "no_route", "No such route.");
}

}  // namespace relaykit
