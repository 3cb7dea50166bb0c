/*
 * Converts the host's state and its log between JSON text and records. On reading, each record
 * gets a Fields object that fetches members by name or position, and nested records report into
 * one shared error string, so the caller gets either a whole result or the first problem found. On
 * writing, the functions ending in _json set the members in the order of the readers' name lists.
 * A member added to one side has to be added to the other as well.
 */
#include "host/records.h"

#include <limits>
#include <span>
#include <string_view>

namespace relaykit {

namespace {

using common::json::Ordered;
using common::json::Value;

// Reads the members of one record from an object (by name) or an array (by position),
// remembering the first error. Unknown keys are skipped; null counts as absent.
class Fields {
 public:
  // members_ points into value, which must therefore outlive this object. The order of names is
  // also the order of positions in the list form, so a new name belongs at the end; anywhere else,
  // lists stored earlier would be read into the wrong members.
  Fields(const Value& value, std::initializer_list<std::string_view> names, std::string& error) : error_(error) {
    if (value.is_object()) {
      for (auto name : names) {
        auto it = value.find(std::string(name));
        members_.push_back(it == value.end() ? nullptr : &*it);
      }
    } else if (value.is_array() && value.size() <= names.size()) {
      // A short list is accepted and its tail counts as absent: a push registration of two values
      // has no sandbox, which then reads as false. A list longer than the names is refused, since
      // nothing says what the extra values are.
      for (std::size_t i = 0; i < names.size(); ++i) members_.push_back(i < value.size() ? &value[i] : nullptr);
    } else {
      fail(value.is_array() ? "a record given as a list has too many values" : "invalid type: expected a JSON object");
      // With every member absent the getters can still be called after this failure; the
      // missing-field errors they raise do not replace the one recorded above.
      members_.assign(names.size(), nullptr);
    }
    names_.assign(names.begin(), names.end());
  }

  bool ok() const { return error_.empty(); }

  // Goes through required and not present, so a null is reported as a wrong type and only a
  // left-out key as a missing field.
  std::string text(std::string_view name) {
    auto* v = required(name);
    if (!v) return {};
    if (!v->is_string()) return wrong(name, "a string"), std::string{};
    return v->get<std::string>();
  }
  std::optional<std::string> optional_text(std::string_view name) {
    auto* v = present(name);
    if (!v) return std::nullopt;
    if (!v->is_string()) return wrong(name, "a string"), std::nullopt;
    return v->get<std::string>();
  }
  bool boolean(std::string_view name, bool fallback) {
    auto* v = present(name);
    if (!v) return fallback;
    if (!v->is_boolean()) return wrong(name, "a boolean"), fallback;
    return v->get<bool>();
  }
  std::uint64_t unsigned_number(std::string_view name, std::uint64_t largest) {
    auto* v = required(name);
    if (!v) return 0;
    // Negative numbers and fractions fail the first test. The bound is checked on the full 64
    // bits, so a caller with a smaller type can cast the result. The 0 returned after an error is
    // only a filler.
    if (!v->is_number_unsigned() || v->get<std::uint64_t>() > largest) {
      return wrong(name, "an unsigned integer"), 0;
    }
    return v->get<std::uint64_t>();
  }
  std::int64_t signed_number(std::string_view name) {
    auto* v = required(name);
    return v ? signed_value(name, *v) : 0;
  }
  std::optional<std::int64_t> optional_signed(std::string_view name) {
    auto* v = present(name);
    if (!v) return std::nullopt;
    return signed_value(name, *v);
  }
  // Null is a value like any other here; only a left-out key is an error.
  Value any(std::string_view name) {
    auto* v = member(name);
    if (!v) return fail("missing field `" + std::string(name) + "`"), Value();
    return *v;
  }
  Value optional_any(std::string_view name) {
    auto* v = present(name);
    return v ? *v : Value();
  }
  // The member if present and not null, for nested records and lists.
  const Value* present(std::string_view name) {
    auto* v = member(name);
    return v && !v->is_null() ? v : nullptr;
  }
  const Value* required(std::string_view name) {
    auto* v = member(name);
    if (!v) fail("missing field `" + std::string(name) + "`");
    return v;
  }
  void wrong(std::string_view name, std::string_view expected) {
    fail("invalid type for field `" + std::string(name) + "`: expected " + std::string(expected));
  }
  void fail(std::string message) {
    // Only the first error is kept, since later ones are often just its consequences.
    if (error_.empty()) error_ = std::move(message);
  }

 private:
  const Value* member(std::string_view name) {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == name) return members_[i];
    }
    // A name missing from the constructor's list ends here too and looks absent, even when the
    // JSON has it, so a new getter call needs its name in that list.
    return nullptr;
  }
  std::int64_t signed_value(std::string_view name, const Value& v) {
    // A positive value may be held as unsigned, so it is converted when it fits:
    // 9223372036854775807 passes, while 9223372036854775808 is refused and not turned into a
    // negative number.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
      return static_cast<std::int64_t>(v.get<std::uint64_t>());
    }
    // An unsigned number can count as an integer too; the second test keeps one that was too large
    // above from being converted here.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    wrong(name, "a signed 64-bit integer");
    return 0;
  }

  std::string& error_;
  std::vector<std::string_view> names_;
  std::vector<const Value*> members_;
};

// Reads a list of records with one call of read per item. A missing or null list gives an empty
// one, without an error.
template <class Record, class Read>
std::vector<Record> read_list(Fields& fields, std::string_view name, std::string& error, Read read) {
  std::vector<Record> out;
  auto* list = fields.present(name);
  if (!list) return out;
  if (!list->is_array()) {
    fields.wrong(name, "a list");
    return out;
  }
  for (const Value& item : *list) {
    out.push_back(read(item, error));
    // The error is shared with the enclosing record, so one from an earlier field also stops the
    // loop after its first item. The failed item stays in the list, which is dropped later because
    // the error is set.
    if (!error.empty()) break;
  }
  return out;
}

Registration read_registration(const Value& v, std::string& error) {
  Fields f(v, {"relay", "hostId", "secret", "owner"}, error);
  // Values in braces are evaluated from left to right, so when several are missing the error names
  // the first in this order.
  return {f.text("relay"), f.text("hostId"), f.text("secret"), f.text("owner")};
}

PushRegistration read_push(const Value& v, std::string& error) {
  Fields f(v, {"platform", "token", "sandbox"}, error);
  PushRegistration push;
  push.platform = f.text("platform");
  // A missing token becomes empty text, and push_json writes it back as empty text and not as
  // null.
  push.token = f.optional_text("token").value_or("");
  push.sandbox = f.boolean("sandbox", false);
  return push;
}

Screen read_screen(const Value& v, std::string& error) {
  Fields f(v, {"id", "name", "platform", "pub", "signingKey", "pairedAt", "lastSeen", "push"}, error);
  Screen screen;
  screen.id = f.text("id");
  screen.name = f.text("name");
  screen.platform = f.text("platform");
  screen.pub = f.text("pub");
  screen.signing_key = f.optional_text("signingKey");
  screen.paired_at = f.signed_number("pairedAt");
  screen.last_seen = f.optional_signed("lastSeen");
  // The nested record has its own Fields but the same error string, so its failure also fails the
  // screen and the state around it.
  if (auto* push = f.present("push")) screen.push = read_push(*push, error);
  return screen;
}

Seen read_seen(const Value& v, std::string& error) {
  Fields f(v, {"key", "exp"}, error);
  Seen seen;
  seen.key = f.text("key");
  seen.exp = f.signed_number("exp");
  return seen;
}

LogEntry read_log_entry(const Value& v, std::string& error) {
  Fields f(v, {"id", "kind", "screen", "screenName", "connectedAt", "disconnectedAt", "outcome", "info"}, error);
  LogEntry entry;
  entry.id = f.unsigned_number("id", std::numeric_limits<std::uint64_t>::max());
  entry.kind = f.text("kind");
  entry.screen = f.text("screen");
  entry.screen_name = f.text("screenName");
  entry.connected_at = f.signed_number("connectedAt");
  entry.disconnected_at = f.optional_signed("disconnectedAt");
  entry.outcome = f.optional_text("outcome");
  // Kept as whatever JSON it is; a missing member and a null both become null.
  entry.info = f.optional_any("info");
  return entry;
}

// An empty optional is written as null, so the key is there in either case; on reading, present
// turns the null back into an empty optional.
template <class T>
Ordered optional_json(const std::optional<T>& value) {
  return value ? Ordered(*value) : Ordered();
}

Ordered registration_json(const Registration& r) {
  Ordered out = Ordered::object();
  out["relay"] = r.relay;
  out["hostId"] = r.host_id;
  out["secret"] = r.secret;
  out["owner"] = r.owner;
  return out;
}

Ordered push_json(const PushRegistration& p) {
  Ordered out = Ordered::object();
  out["platform"] = p.platform;
  out["token"] = p.token;
  out["sandbox"] = p.sandbox;
  return out;
}

Ordered log_entry_json(const LogEntry& e) {
  Ordered out = Ordered::object();
  out["id"] = e.id;
  out["kind"] = e.kind;
  out["screen"] = e.screen;
  out["screenName"] = e.screen_name;
  out["connectedAt"] = e.connected_at;
  out["disconnectedAt"] = optional_json(e.disconnected_at);
  out["outcome"] = optional_json(e.outcome);
  out["info"] = Ordered(e.info);
  return out;
}

}  // namespace

std::expected<HostState, std::string> host_state_from_json(const Value& value) {
  std::string error;
  Fields f(value, {"version", "key", "registration", "screens", "seen", "disabled"}, error);
  HostState state;
  // The bound keeps the cast from losing bits: 4294967296 would become 0. Whether the version is a
  // known one is not tested here.
  state.version = static_cast<std::uint32_t>(f.unsigned_number("version", std::numeric_limits<std::uint32_t>::max()));
  state.key = f.any("key");
  if (auto* registration = f.present("registration")) state.registration = read_registration(*registration, error);
  state.screens = read_list<Screen>(f, "screens", error, read_screen);
  state.seen = read_list<Seen>(f, "seen", error, read_seen);
  state.disabled = f.boolean("disabled", false);
  // One test after all the fields is enough: the reads go on past an error with filler values, and
  // the partly filled state is dropped here.
  if (!error.empty()) return std::unexpected(error);
  return state;
}

std::expected<std::vector<LogEntry>, std::string> log_from_json(const Value& value) {
  if (!value.is_array()) return std::unexpected(std::string("invalid type: expected a list of log entries"));
  std::string error;
  std::vector<LogEntry> entries;
  for (const Value& item : value) {
    entries.push_back(read_log_entry(item, error));
    // One bad entry refuses the whole log, including the entries read before it.
    if (!error.empty()) return std::unexpected(error);
  }
  return entries;
}

Ordered screen_json(const Screen& s) {
  Ordered out = Ordered::object();
  out["id"] = s.id;
  out["name"] = s.name;
  out["platform"] = s.platform;
  out["pub"] = s.pub;
  out["signingKey"] = optional_json(s.signing_key);
  out["pairedAt"] = s.paired_at;
  out["lastSeen"] = optional_json(s.last_seen);
  out["push"] = s.push ? push_json(*s.push) : Ordered();
  return out;
}

Ordered host_state_json(const HostState& state) {
  Ordered out = Ordered::object();
  out["version"] = state.version;
  out["key"] = Ordered(state.key);
  out["registration"] = state.registration ? registration_json(*state.registration) : Ordered();
  // Made an array before the loop, so that a state without screens is written with an empty list
  // and not with null or no key.
  out["screens"] = Ordered::array();
  for (const auto& screen : state.screens) out["screens"].push_back(screen_json(screen));
  out["seen"] = Ordered::array();
  for (const auto& seen : state.seen) {
    Ordered item = Ordered::object();
    item["key"] = seen.key;
    item["exp"] = seen.exp;
    out["seen"].push_back(std::move(item));
  }
  out["disabled"] = state.disabled;
  return out;
}

std::string host_state_text(const HostState& state) {
  return common::json::write_pretty(host_state_json(state), 2) + "\n";
}

// Appends to the caller's text, so log_text can collect a long log in one string.
void serialize_log_entry(const LogEntry& entry, std::string& out) { out += common::json::write(log_entry_json(entry)); }

// Puts the array together by hand, entry by entry, so the whole log is not built as a JSON
// document first. No entries give [], two give [a,b], and log_from_json reads both forms.
std::string log_text(const std::vector<LogEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    serialize_log_entry(entries[i], out);
  }
  out += ']';
  return out;
}

Value log_entries_value(const std::vector<LogEntry>& entries) {
  Value out = Value::array();
  // Uses the same log_entry_json as the text form, so both have the same members.
  for (const auto& entry : entries) out.push_back(Value(log_entry_json(entry)));
  return out;
}

std::expected<Value, std::string> read_store_json(std::string_view text) {
  // 127 accepted levels: a value nested 128 deep (the outermost counting as one) is refused.
  auto value = common::json::read(text, {.max_depth = 127, .reject_duplicate_keys = true});
  if (value) return std::move(*value);
  // A repeated key is reworded to match the style of the field errors above; other messages pass
  // unchanged.
  const std::string& error = value.error().message;
  constexpr std::string_view kDuplicate = "duplicate key \"";
  if (error.starts_with(kDuplicate) && error.ends_with('"')) {
    // Cuts the key out from between the quotes. For the key seen the message has 20 characters,
    // the prefix 15 and the closing quote 1, which leaves the 4 of the key.
    return std::unexpected("duplicate field `" + error.substr(kDuplicate.size(), error.size() - kDuplicate.size() - 1) +
                           "`");
  }
  return std::unexpected(error);
}

}  // namespace relaykit
