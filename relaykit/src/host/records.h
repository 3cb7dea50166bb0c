// The host's stored records (its state in remote.json and its event log in
// remote-log.json) and their JSON forms. Records are written with all their keys in
// declaration order, an absent optional as null.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "handler/screen.h"

namespace relaykit {

struct Registration {
  std::string relay;
  std::string host_id;
  std::string secret;
  std::string owner;
  bool operator==(const Registration&) const = default;
};

struct Seen {
  std::string key;
  std::int64_t exp = 0;
  bool operator==(const Seen&) const = default;
};

struct HostState {
  std::uint32_t version = 1;
  common::json::Value key;  // the host key's stored form
  std::optional<Registration> registration;
  std::vector<Screen> screens;
  std::vector<Seen> seen;
  bool disabled = false;
  bool operator==(const HostState&) const = default;
};

struct LogEntry {
  std::uint64_t id = 0;
  std::string kind;  // "pairing" or "channel"
  std::string screen;
  std::string screen_name;
  std::int64_t connected_at = 0;
  std::optional<std::int64_t> disconnected_at;
  std::optional<std::string> outcome;
  common::json::Value info;  // null when absent
  bool operator==(const LogEntry&) const = default;
};

// Readers of the parsed JSON; the error is a sentence-less phrase such as
// "missing field `key`".
std::expected<HostState, std::string> host_state_from_json(const common::json::Value& value);
std::expected<std::vector<LogEntry>, std::string> log_from_json(const common::json::Value& value);

common::json::Ordered host_state_json(const HostState& state);
common::json::Ordered screen_json(const Screen& screen);
// remote.json: pretty, two spaces, one line feed at the end.
std::string host_state_text(const HostState& state);
// Appends the entry's compact JSON object, keys in declaration order.
void serialize_log_entry(const LogEntry& entry, std::string& out);
// remote-log.json: "[" entries "]", compact, no line feed.
std::string log_text(const std::vector<LogEntry>& entries);
// The entries as a free JSON value: objects with their keys in ascending order.
common::json::Value log_entries_value(const std::vector<LogEntry>& entries);

// Reads text with the store's rules: one JSON value, no duplicate key anywhere,
// nesting of 128 levels refused.
std::expected<common::json::Value, std::string> read_store_json(std::string_view text);

}  // namespace relaykit
