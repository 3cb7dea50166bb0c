// The page arguments of app commands: which JSON values are taken and the
// refusal texts of the others.
#include "webview/command_args.h"

#include <gtest/gtest.h>

namespace webview {
namespace {

// Takes the arguments as raw text, so that a case can also pass a payload that is not JSON.
webview::Invoke call_with(const std::string& command, const std::string& args) {
  return webview::Invoke(command, args, "main", webview::PageContext{}, nullptr);
}

// Folds value and error into one string, so that a single column of the table can hold either.
std::string taken(const std::expected<std::uint64_t, std::string>& n) { return n ? std::to_string(*n) : n.error(); }

// The way the literal is written decides, not its value: -0, 2.0 and 1e2 are refused although each
// equals a whole number. The largest accepted value is 18446744073709551615; one more no longer
// fits 64 bits and is reported as the floating-point number 1.8446744073709552e+19. Arguments that
// are null or an array count as lacking the key, whereas a bytes payload has a text of its own.
TEST(CommandArgs, UnsignedIntegersOnlyFromWholeNonNegativeLiterals) {
  const std::string prefix = "invalid args `seen` for command `remote_wait`: ";
  struct Case {
    std::string args, result;
  } cases[] = {
      {R"({"seen": 0})", "0"},
      {R"({"seen": 18446744073709551615})", "18446744073709551615"},
      {R"({"seen": 7, "other": "x"})", "7"},
      {R"({"seen": -1})", prefix + "invalid type: the signed integer -1, expected an unsigned 64-bit integer"},
      {R"({"seen": -0})", prefix + "invalid type: the signed integer 0, expected an unsigned 64-bit integer"},
      {R"({"seen": 2.5})", prefix + "invalid type: the number 2.5, expected an unsigned 64-bit integer"},
      {R"({"seen": 2.0})", prefix + "invalid type: the number 2.0, expected an unsigned 64-bit integer"},
      {R"({"seen": 1e2})", prefix + "invalid type: the number 100.0, expected an unsigned 64-bit integer"},
      {R"({"seen": 18446744073709551616})",
       prefix + "invalid type: the number 1.8446744073709552e+19, expected an unsigned 64-bit integer"},
      {R"({"seen": "10"})", prefix + "invalid type: the string \"10\", expected an unsigned 64-bit integer"},
      {R"({"seen": null})", prefix + "invalid type: null, expected an unsigned 64-bit integer"},
      {R"({"seen": true})", prefix + "invalid type: the boolean true, expected an unsigned 64-bit integer"},
      {R"({"seen": [1]})", prefix + "invalid type: an array, expected an unsigned 64-bit integer"},
      {R"({})", prefix + "command remote_wait missing required key seen"},
      {R"(null)", prefix + "command remote_wait missing required key seen"},
      {R"([1])", prefix + "command remote_wait missing required key seen"},
      {"\x01raw", prefix + "command remote_wait expected a value for key seen but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(taken(CommandArgs(call_with("remote_wait", c.args)).u64("seen")), c.result) << c.args;
}

TEST(CommandArgs, AnOptionalLimitIsNoneWhenMissingOrNull) {
  for (const char* args : {"{}", "null", R"({"limit": null})"}) {
    auto limit = CommandArgs(call_with("remote_log", args)).optional_u64("limit");
    // Two layers are checked: the outer result must not be an error, and the optional inside it
    // must be empty.
    ASSERT_TRUE(limit) << args;
    EXPECT_FALSE(*limit) << args;
  }
  auto five_thousand = CommandArgs(call_with("remote_log", R"({"limit": 5000})")).optional_u64("limit");
  ASSERT_TRUE(five_thousand);
  EXPECT_EQ(*five_thousand, std::optional<std::uint64_t>(5000));
  // Being optional does not loosen the type: a value that is present but wrong is an error, not a
  // missing limit.
  EXPECT_EQ(CommandArgs(call_with("remote_log", R"({"limit": -1})")).optional_u64("limit").error(),
            "invalid args `limit` for command `remote_log`: invalid type: the signed integer -1, expected an "
            "unsigned 64-bit integer");
}

TEST(CommandArgs, StringsAsTheyAreAndBooleansStrictly) {
  // The Invoke is a temporary that is gone after this statement, so CommandArgs must not depend on
  // it for the reads below.
  auto team = CommandArgs(call_with("window_open", R"({"team": "  a b\u0000 ", "title": ""})"));
  // Nothing is trimmed and the NUL is kept. The explicit length 7 is needed because a plain
  // literal would end at the NUL, after 5 characters.
  EXPECT_EQ(team.string("team"), std::string("  a b\0 ", 7));
  // An empty string is a value, not a missing key.
  EXPECT_EQ(team.string("title"), "");
  EXPECT_EQ(CommandArgs(call_with("window_open", R"({"team": 5})")).string("team").error(),
            "invalid args `team` for command `window_open`: invalid type: the whole number 5, expected a string");
  EXPECT_EQ(CommandArgs(call_with("window_shows", R"({"team": "t"})")).string("title").error(),
            "invalid args `title` for command `window_shows`: command window_shows missing required key title");
  // std::expected equals a plain value only when it holds one, so an error cannot pass for false
  // here.
  EXPECT_EQ(CommandArgs(call_with("remote_set_enabled", R"({"on": false})")).boolean("on"), false);
  EXPECT_EQ(
      CommandArgs(call_with("remote_set_enabled", R"({"on": "true"})")).boolean("on").error(),
      "invalid args `on` for command `remote_set_enabled`: invalid type: the string \"true\", expected a boolean");
}

TEST(CommandArgs, PathListsNumbersAndOptionalTexts) {
  const std::string prefix = "invalid args `paths` for command `plugin:path|join`: ";
  auto join = [](const char* args) { return CommandArgs(call_with("plugin:path|join", args)).strings("paths"); };
  EXPECT_EQ(join(R"({"paths": ["a", ""]})"), (std::vector<std::string>{"a", ""}));
  // One wrong element fails the whole list, and the text says that the fault lies in the array.
  EXPECT_EQ(join(R"({"paths": ["a", 5]})").error(),
            prefix + "invalid type: the whole number 5, expected a string in the array");
  // A lone string is not taken for a list of one.
  EXPECT_EQ(join(R"({"paths": "a"})").error(), prefix + "invalid type: the string \"a\", expected an array of strings");

  // One object serves several reads, and the failed read of y leaves the others unaffected.
  CommandArgs point(call_with("plugin:window|monitor_from_point", R"({"x": -2.5, "y": "1", "label": null})"));
  EXPECT_EQ(point.number("x"), -2.5);
  EXPECT_EQ(point.number("y").error(),
            "invalid args `y` for command `plugin:window|monitor_from_point`: invalid type: the string \"1\", "
            "expected a number");
  EXPECT_EQ(point.optional_string("label").value(), std::nullopt);
  EXPECT_EQ(point.optional_string("absent").value(), std::nullopt);
  // A missing key and an explicit null look alike through any() and optional_string(); has() is
  // what tells them apart, as the last two checks show.
  EXPECT_EQ(point.any("absent"), nlohmann::json(nullptr));
  EXPECT_TRUE(point.has("label"));
  EXPECT_FALSE(point.has("absent"));
}

}  // namespace
}  // namespace webview
