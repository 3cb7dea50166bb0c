#include "claude/result_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/unicode.h"

namespace speech {
namespace {

std::optional<ClaudeResult> result(std::string text, bool is_error = false) {
  return ClaudeResult{std::move(text), is_error};
}

// Lines of the child's output and what is read of them.
TEST(ResultLine, KeepsTheTopLevelMembersThatAreUsed) {
  struct Case {
    std::string line;
    std::optional<ClaudeResult> read;
  };
  const Case cases[] = {
      {R"({"type":"result","subtype":"success","is_error":false,"result":"Hi.","session_id":"s"})", result("Hi.")},
      {R"({"result":"before its type","type":"result"})", result("before its type")},
      {R"({"type":"result"})", result("")},
      {R"({"type":"result","result":5})", result("")},
      {R"({"type":"result","result":"x","result":null})", result("")},
      {R"({"type":"result","result":"first","result":"last"})", result("last")},
      {R"({"type":"result","is_error":true,"result":"oops"})", result("oops", true)},
      {R"({"type":"result","is_error":"true","result":"kept"})", result("kept")},
      {R"({"type":"result","is_error":true,"is_error":1})", result("")},
      {R"({"type":"assistant","result":"not a result"})", std::nullopt},
      {R"({"type":"result","type":"system"})", std::nullopt},
      {R"({"type":"system","type":"result"})", result("")},
      {R"({"type":"results"})", std::nullopt},
      {R"({"type":"resultresultresultresult"})", std::nullopt},
      {R"({"typetypetypetypetypetype":"result"})", std::nullopt},
      {R"({"type":["result"]})", std::nullopt},
      {R"({"x":{"type":"result","result":"inner"}})", std::nullopt},
      {R"({"type":"result","x":{"type":"system","result":"inner","is_error":true},"result":"outer"})", result("outer")},
      {"  {\t\"type\" :\r\"result\" , \"result\" : \"spaced\" }  ", result("spaced")},
      // Escapes are decoded, in the names as in the texts.
      {R"({"t\u0079pe":"r\u0065sult","res\u0075lt":"\u00e9\ud83d\ude00 \"q\" \\ \/ \b\f\n\r\t"})",
       result("\u00e9\U0001F600 \"q\" \\ / \b\f\n\r\t")},
      {R"({"type":"result","result":"a\u0000b"})", result(std::string("a\0b", 3))},
      {"{\"type\":\"result\",\"result\":\"caf\xc3\xa9\"}", result("caf\xc3\xa9")},
      // Values that are not objects, and text that is not JSON.
      {R"([{"type":"result"}])", std::nullopt},
      {R"("result")", std::nullopt},
      {"5", std::nullopt},
      {"", std::nullopt},
      {R"({"type":"result","result":"x"} trailing)", std::nullopt},
      {R"({"type":"result","result":"x",})", std::nullopt},
      {R"({"type":"result","result":"x")", std::nullopt},
      {R"({"type":"result","result":"x})", std::nullopt},
      {R"({"type":"result","result":"\ud800"})", std::nullopt},
      {R"({"type":"result","result":"\udc00\ud800"})", std::nullopt},
      {R"({"type":"result","result":"\ud800\u0041"})", std::nullopt},
      {R"({"type":"result","result":"\x"})", std::nullopt},
      {"{\"type\":\"result\",\"result\":\"tab\there\"}", std::nullopt},
      {std::string(R"({"type":"result","result":"x"})") + '\0', std::nullopt},
      {R"({"type":"result","n":01})", std::nullopt},
      {R"({"type":"result","n":-1.5e+3,"m":[0,-0,1E5,2.25],"t":true,"f":false,"z":null})", result("")},
      {R"({"type":"result","n":1.})", std::nullopt},
      {R"({"type":"result","t":tru})", std::nullopt},
      {R"({"type":"result",})", std::nullopt},
      {R"({"type":"result" "result":"x"})", std::nullopt},
      {R"({"type":"result",:"x"})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_result_line(c.line), c.read) << c.line;
}

// Arrays and objects nest at most 128 deep, the line's own object counted.
TEST(ResultLine, NestingIsBounded) {
  auto nested = [](std::size_t depth) {
    return R"({"type":"result","deep":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(read_result_line(nested(128)));
  EXPECT_FALSE(read_result_line(nested(129)));
  EXPECT_FALSE(read_result_line(std::string(200000, '[')));
}

// The public JSON parsing suite, each document as a member of a result: every
// y_ document is JSON, no n_ document is (a line that is not UTF-8 ends the
// child's output before it is read, so it counts as refused here).
TEST(ResultLine, ReadsExactlyTheJsonOfTheParsingSuite) {
  const char* root = std::getenv("JSON_TEST_SUITE");
  ASSERT_NE(root, nullptr) << "JSON_TEST_SUITE names the suite's folder";
  std::size_t checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(root) / "test_parsing")) {
    auto name = entry.path().filename().string();
    bool must_read = name.starts_with("y_");
    if (!must_read && !name.starts_with("n_")) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    std::string document((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    bool read = common::unicode::is_valid_utf8(document) &&
                read_result_line(R"({"type":"result","result":"ok","x":)" + document + "}").has_value();
    EXPECT_EQ(read, must_read) << name;
    ++checked;
  }
  EXPECT_GT(checked, 250u);
}

}  // namespace
}  // namespace speech
