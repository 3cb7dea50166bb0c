// An app command's page arguments: the input is the command's name, a NUL byte
// and the arguments as the page sent them (JSON text). Each kind of value is
// asked for under a few keys. What must hold: a value taken is the value the
// page sent under that key, of the kind asked for; every refusal begins
// "invalid args" and names the key and the command.
#include "webview/command_args.h"

#include <nlohmann/json.hpp>

#include "fuzz_support/check.h"

namespace {

using nlohmann::json;

const json* sent(const std::expected<json, std::string>& args, const std::string& key) {
  if (!args || !args->is_object()) return nullptr;
  auto found = args->find(key);
  return found == args->end() ? nullptr : &*found;
}

template <typename T>
void check_refusal(const std::expected<T, std::string>& taken, const std::string& key, const std::string& command) {
  if (taken) return;
  FUZZ_CHECK(taken.error().starts_with("invalid args"));
  FUZZ_CHECK(taken.error().find("`" + key + "`") != std::string::npos);
  FUZZ_CHECK(taken.error().find(command) != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz_support::as_text(data, size);
  auto nul = text.find('\0');
  std::string command(nul == std::string_view::npos ? "fuzz_command" : text.substr(0, nul));
  std::string args_text(nul == std::string_view::npos ? text : text.substr(nul + 1));
  webview::Invoke call(command, args_text, "main", webview::PageContext{}, nullptr);
  webview::CommandArgs args(call);
  auto page = call.args();

  for (const std::string key : {"url", "team", "on", "id", "limit", ""}) {
    const json* value = sent(page, key);
    auto flag = args.boolean(key);
    check_refusal(flag, key, command);
    FUZZ_CHECK(flag.has_value() == (value && value->is_boolean()));
    if (flag) FUZZ_CHECK(*flag == value->get<bool>());

    auto string = args.string(key);
    check_refusal(string, key, command);
    FUZZ_CHECK(string.has_value() == (value && value->is_string()));
    if (string) FUZZ_CHECK(*string == value->get<std::string>());

    auto number = args.u64(key);
    check_refusal(number, key, command);
    FUZZ_CHECK(number.has_value() == (value && value->is_number_unsigned()));
    if (number) FUZZ_CHECK(*number == value->get<std::uint64_t>());

    auto optional = args.optional_u64(key);
    check_refusal(optional, key, command);
    bool absent = page && (!value || value->is_null());
    if (absent) FUZZ_CHECK(optional && !optional->has_value());
    if (optional && optional->has_value()) FUZZ_CHECK(**optional == value->get<std::uint64_t>());
  }
  return 0;
}
