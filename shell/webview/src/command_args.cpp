// The page arguments of commands and their refusal texts.
#include "webview/command_args.h"

#include "webview/text.h"

namespace webview {
namespace {

// Reads typed arguments out of a command's JSON payload. The typed getters look the key up through
// value, then check the JSON type themselves and convert nothing, so the string "5" is no number.
// Failures come back as text in std::expected, built by refusal and mismatch so that each names
// the key and the command.
std::string describe_argument(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return cat("the boolean ", value.dump());
    case nlohmann::json::value_t::number_integer:
      return cat("the signed integer ", value.dump());
    case nlohmann::json::value_t::number_unsigned:
      return cat("the whole number ", value.dump());
    case nlohmann::json::value_t::number_float:
      return cat("the number ", value.dump());
    // dump keeps the quotes and escapes, so the string "5" reads differently from the whole number
    // 5.
    case nlohmann::json::value_t::string:
      return cat("the string ", value.dump());
    case nlohmann::json::value_t::array:
      return "an array";
    // Objects land here, as would the library's binary and discarded kinds.
    default:
      return "an object";
  }
}

}  // namespace

CommandArgs::CommandArgs(const Invoke& call) : command_(call.command()), args_(call.args()) {}

std::string CommandArgs::refusal(const std::string& key, const std::string& reason) const {
  return cat("invalid args `", key, "` for command `", command_, "`: ", reason);
}

// For -1 where u64 is asked, the reason reads: invalid type: the signed integer -1, expected an
// unsigned 64-bit integer.
std::string CommandArgs::mismatch(const std::string& key, const nlohmann::json& value, const char* expected) const {
  return refusal(key, cat("invalid type: ", describe_argument(value), ", expected ", expected));
}

// Success holds a null pointer for an absent optional key, else a pointer into the payload's JSON,
// valid as long as that JSON lives. A key present with JSON null counts as found, so the caller's
// type check has to deal with it.
std::expected<const nlohmann::json*, std::string> CommandArgs::value(const std::string& key, bool required) const {
  // A bytes payload has no keys at all, so even optional arguments are refused here.
  if (!args_)
    return std::unexpected(refusal(
        key, cat("command ", command_, " expected a value for key ", key, " but the IPC call used a bytes payload")));
  const nlohmann::json* found = nullptr;
  // A payload that is JSON but no object, such as an array, is treated as lacking the key.
  if (args_->is_object()) {
    auto it = args_->find(key);
    if (it != args_->end()) found = &*it;
  }
  if (!found && required)
    return std::unexpected(refusal(key, cat("command ", command_, " missing required key ", key)));
  return found;
}

std::expected<bool, std::string> CommandArgs::boolean(const std::string& key) const {
  auto v = value(key, true);
  if (!v) return std::unexpected(v.error());
  // A required lookup that succeeded never holds a null pointer, so the double dereference needs
  // no further check.
  if (!(*v)->is_boolean()) return std::unexpected(mismatch(key, **v, "a boolean"));
  return (*v)->get<bool>();
}

std::expected<std::string, std::string> CommandArgs::string(const std::string& key) const {
  auto v = value(key, true);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return std::unexpected(mismatch(key, **v, "a string"));
  return (*v)->get<std::string>();
}

std::expected<std::uint64_t, std::string> CommandArgs::u64(const std::string& key) const {
  auto v = value(key, true);
  if (!v) return std::unexpected(v.error());
  // The reader keeps a literal without sign, fraction or exponent as an
  // unsigned integer; "-0", "2.0" and "1e2" are refused like -1 and 2.5.
  if (!(*v)->is_number_unsigned()) return std::unexpected(mismatch(key, **v, "an unsigned 64-bit integer"));
  return (*v)->get<std::uint64_t>();
}

// The first lookup sorts out an absent key or JSON null, both giving an empty optional; u64 then
// looks the key up again and checks its type. So 5 gives 5, null gives none, and "5" is refused.
std::expected<std::optional<std::uint64_t>, std::string> CommandArgs::optional_u64(const std::string& key) const {
  auto v = value(key, false);
  if (!v) return std::unexpected(v.error());
  if (!*v || (*v)->is_null()) return std::optional<std::uint64_t>{};
  auto n = u64(key);
  if (!n) return std::unexpected(n.error());
  return std::optional<std::uint64_t>{*n};
}

std::expected<std::optional<std::string>, std::string> CommandArgs::optional_string(const std::string& key) const {
  auto v = value(key, false);
  if (!v) return std::unexpected(v.error());
  if (!*v || (*v)->is_null()) return std::optional<std::string>{};
  if (!(*v)->is_string()) return std::unexpected(mismatch(key, **v, "a string"));
  return (*v)->get<std::string>();
}

// All or nothing: for ["a", 2] the collected "a" is dropped and the refusal describes the item 2,
// not the array. An empty array gives an empty vector.
std::expected<std::vector<std::string>, std::string> CommandArgs::strings(const std::string& key) const {
  auto v = value(key, true);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_array()) return std::unexpected(mismatch(key, **v, "an array of strings"));
  std::vector<std::string> out;
  for (const nlohmann::json& item : **v) {
    if (!item.is_string()) return std::unexpected(mismatch(key, item, "a string in the array"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Signed, unsigned and fractional numbers all pass. Integers above 2^53 may be rounded:
// 9007199254740993 becomes 9007199254740992.
std::expected<double, std::string> CommandArgs::number(const std::string& key) const {
  auto v = value(key, true);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_number()) return std::unexpected(mismatch(key, **v, "a number"));
  return (*v)->get<double>();
}

// An absent key and an explicit null both give JSON null; has tells them apart. The one failure is
// a bytes payload.
std::expected<nlohmann::json, std::string> CommandArgs::any(const std::string& key) const {
  auto v = value(key, false);
  if (!v) return std::unexpected(v.error());
  return *v ? **v : nlohmann::json(nullptr);
}

bool CommandArgs::has(const std::string& key) const { return args_ && args_->is_object() && args_->contains(key); }

}  // namespace webview
