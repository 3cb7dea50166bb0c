// Taking a command's page arguments. A key that is missing or holds the
// wrong type refuses the call with a text that begins "invalid args" and
// names the key and the command; the command's body then does not run.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "webview/app.h"

namespace webview {

class CommandArgs {
 public:
  explicit CommandArgs(const Invoke& call);

  std::expected<bool, std::string> boolean(const std::string& key) const;
  // Taken as it is, without trimming.
  std::expected<std::string, std::string> string(const std::string& key) const;
  // None when the key is missing or null.
  std::expected<std::optional<std::string>, std::string> optional_string(const std::string& key) const;
  std::expected<std::vector<std::string>, std::string> strings(const std::string& key) const;
  // Only a number written whole, without fraction or exponent, from 0 up.
  std::expected<std::uint64_t, std::string> u64(const std::string& key) const;
  // None when the key is missing or null.
  std::expected<std::optional<std::uint64_t>, std::string> optional_u64(const std::string& key) const;
  // Any JSON number.
  std::expected<double, std::string> number(const std::string& key) const;
  // Any JSON value; null when the key is missing.
  std::expected<nlohmann::json, std::string> any(const std::string& key) const;
  // Whether the arguments hold the key at all.
  bool has(const std::string& key) const;

 private:
  // The key's value, or the refusal for a missing key or a call without JSON.
  std::expected<const nlohmann::json*, std::string> value(const std::string& key, bool required) const;
  std::string refusal(const std::string& key, const std::string& reason) const;
  std::string mismatch(const std::string& key, const nlohmann::json& value, const char* expected) const;

  std::string command_;
  std::expected<nlohmann::json, std::string> args_;
};

}  // namespace webview
