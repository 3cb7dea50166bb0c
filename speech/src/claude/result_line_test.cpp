/*
 * Feeds single lines to read_result_line and compares what comes back with the expected variant
 * value. The first test walks a table of lines, the second probes the nesting limit from both
 * sides, and the third expects no fixed outcome but only agreement with common::json::read. Small
 * builders make the expected values, and a by-value wrapper gives the in-place reader a buffer of
 * its own. The third test also needs the environment variable JSON_TEST_SUITE to name a folder
 * with a test_parsing subfolder.
 */
#include "claude/result_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/json.h"
#include "common/unicode.h"

namespace speech {
namespace {

// Returns the variant and not the struct, so a table row can hold it beside the other two
// outcomes; the flag is named just in the rows where it is true.
ResultLine result(std::string text, bool is_error = false) { return ClaudeResult{std::move(text), is_error}; }
ResultLine unreadable(std::string why) { return UnreadableResult{std::move(why)}; }
// A default-constructed variant holds its first alternative, std::monostate, which stands for a
// line that is no result message.
const ResultLine nothing;

// The reading of a copy of `line` (read in place).
ResultLine read(std::string line) { return read_result_line(line); }

// Gives failures a readable form, since the variant has no printer here: ClaudeResult{"oops",
// true} becomes "result 'oops' !". Text, flag and reason all go in, so comparing two descriptions
// still notices a difference in any of them.
std::string describe(const ResultLine& line) {
  if (const auto* r = std::get_if<ClaudeResult>(&line)) return "result '" + r->text + "' " + (r->is_error ? "!" : "");
  if (const auto* u = std::get_if<UnreadableResult>(&line)) return "unreadable: " + u->why;
  return "nothing";
}

// Lines of the child's output and what is read of them.
TEST(ResultLine, KeepsTheTopLevelMembersThatAreUsed) {
  // The member `read` is the expected value; the loop below calls the free function of the same
  // name for the actual one.
  struct Case {
    std::string line;
    ResultLine read;
  };
  // Repeated names in one string, such as "resultresult...", show that names are compared whole
  // and not by prefix. Once the type was read as "result", a later break gives an unreadable
  // result instead of nothing. The number rows turn on the value, not the spelling: 1 with 320
  // zeros and e-300 is 1e20 and fits, 0.01e310 is 1e308 and fits, while 1e309 is beyond the
  // largest double, about 1.8e308.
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
      {R"({"type":"assistant","result":"not a result"})", nothing},
      {R"({"type":"result","type":"system"})", nothing},
      {R"({"type":"system","type":"result"})", result("")},
      {R"({"type":"results"})", nothing},
      {R"({"type":"resultresultresultresult"})", nothing},
      {R"({"typetypetypetypetypetype":"result"})", nothing},
      {R"({"type":["result"]})", nothing},
      {R"({"x":{"type":"result","result":"inner"}})", nothing},
      {R"({"type":"result","x":{"type":"system","result":"inner","is_error":true},"result":"outer"})", result("outer")},
      {"  {\t\"type\" :\r\"result\" , \"result\" : \"spaced\" }  ", result("spaced")},
      // Escapes are decoded, in the names as in the texts.
      {R"({"t\u0079pe":"r\u0065sult","res\u0075lt":"\u00e9\ud83d\ude00 \"q\" \\ \/ \b\f\n\r\t"})",
       result("\u00e9\U0001F600 \"q\" \\ / \b\f\n\r\t")},
      {R"({"type":"result","result":"a\u0000b"})", result(std::string("a\0b", 3))},
      {"{\"type\":\"result\",\"result\":\"caf\xc3\xa9\"}", result("caf\xc3\xa9")},
      // Values that are not objects, and text that is not JSON.
      {R"([{"type":"result"}])", nothing},
      {R"("result")", nothing},
      {"5", nothing},
      {"", nothing},
      {R"({"type":"result","result":"x"} trailing)", unreadable("not JSON")},
      {R"({"type":"result","result":"x",})", unreadable("not JSON")},
      {R"({"type":"result","result":"x")", unreadable("not JSON")},
      {R"({"type":"result","result":"x})", unreadable("not JSON")},
      {R"({"type":"result","result":"\ud800"})", unreadable("an escape of half a surrogate pair")},
      {R"({"type":"result","result":"\udc00\ud800"})", unreadable("an escape of half a surrogate pair")},
      {R"({"type":"result","result":"\ud800\u0041"})", unreadable("an escape of half a surrogate pair")},
      {R"({"type":"result","result":"\udc00"})", unreadable("an escape of half a surrogate pair")},
      {R"({"type":"result","\udfff":0})", unreadable("an escape of half a surrogate pair")},
      {R"({"type":"result","result":"\x"})", unreadable("not JSON")},
      {"{\"type\":\"result\",\"result\":\"tab\there\"}", unreadable("not JSON")},
      {std::string(R"({"type":"result","result":"x"})") + '\0', unreadable("not JSON")},
      {R"({"type":"result","n":01})", unreadable("not JSON")},
      {R"({"type":"result","n":-1.5e+3,"m":[0,-0,1E5,2.25],"t":true,"f":false,"z":null})", result("")},
      // Numbers are read as their nearest double, however they are written.
      {R"({"type":"result","result":"x","n":1)" + std::string(320, '0') + "e-300}", result("x")},
      {R"({"type":"result","result":"x","n":[0e400,-0.0E+999,0.01e310]})", result("x")},
      {R"({"type":"result","result":"x","n":1e309})", unreadable("a number too large for a double")},
      {R"({"type":"result","n":1.})", unreadable("not JSON")},
      {R"({"type":"result","t":tru})", unreadable("not JSON")},
      {R"({"type":"result",})", unreadable("not JSON")},
      {R"({"type":"result" "result":"x"})", unreadable("not JSON")},
      {R"({"type":"result",:"x"})", unreadable("not JSON")},
  };
  // EXPECT_EQ goes on after a mismatch, so one run reports each failing row, named by its line.
  for (const Case& c : cases) EXPECT_EQ(describe(read(c.line)), describe(c.read)) << c.line;
}

// Arrays and objects nest at most 128 deep, the line's own object counted.
TEST(ResultLine, NestingIsBounded) {
  // The outer object is the first level, so depth - 1 arrays follow: nested(128) has 127 of them.
  // `depth` must be at least 1, because the subtraction is unsigned and would wrap at 0.
  auto nested = [](std::size_t depth) {
    return R"({"type":"result","deep":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_EQ(read(nested(128)), result(""));
  // The type comes before the deep member, so the reader already knows it has a result when it
  // hits the limit and reports why it stopped.
  EXPECT_EQ(read(nested(129)), unreadable("nested deeper than 128"));
  // No "type" was read before the limit here, so the line is nothing and not unreadable. The
  // length would also exhaust the stack of a reader that recursed without a bound.
  EXPECT_EQ(read(std::string(200000, '[')), nothing);
}

// A line is JSON exactly when the strict reader of everything else the
// service reads takes it: every document of the public JSON parsing suite as
// a member of a result (a line that is not UTF-8 ends the child's output
// before it is read, so it counts as refused here), and whole lines of the
// kinds where readers part ways.
TEST(ResultLine, IsJsonExactlyWhenTheStrictReaderTakesIt) {
  // True when both readers accept the line or both refuse it; it does not tell which of the two
  // happened.
  auto judged_alike = [](const std::string& line) {
    // The UTF-8 check must come first, as read_result_line requires valid input and && skips the
    // call otherwise. An unreadable result and nothing both count as refused. `read` copies the
    // line, so the strict reader below still sees the original bytes.
    bool read_whole = common::unicode::is_valid_utf8(line) && std::holds_alternative<ClaudeResult>(read(line));
    return read_whole == common::json::read(line).has_value();
  };
  const char* root = std::getenv("JSON_TEST_SUITE");
  // ASSERT leaves the test at once; going on would build a path from a null pointer.
  ASSERT_NE(root, nullptr) << "JSON_TEST_SUITE names the suite's folder";
  std::size_t checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(root) / "test_parsing")) {
    std::ifstream file(entry.path(), std::ios::binary);
    // Binary mode and stream iterators keep each byte of the document, NULs and newlines included.
    // The extra parentheses stop the declaration from being parsed as that of a function.
    std::string document((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(judged_alike(R"({"type":"result","result":"ok","x":)" + document + "}"))
        << entry.path().filename().string();
    ++checked;
  }
  // Without this count an empty folder would pass, having compared nothing.
  EXPECT_GT(checked, 300u);

  // Members without their braces, so that the lines below can put bytes before the object or
  // append further members to it.
  const std::string result = R"("type":"result","result":"ok")";
  // Several numbers sit just on either side of a limit: 1.7976931348623157e308 is the largest
  // double and ...159e308 rounds past it; 1 with 400 zeros is 1e308 with e-92 but 1e309 with e-91;
  // 18446744073709551616 is 2^64, one more than 64 unsigned bits hold.
  const std::string lines[] = {
      "\xEF\xBB\xBF{" + result + "}",
      " \xEF\xBB\xBF{" + result + "}",
      "\xEF\xBB{" + result + "}",
      "{" + result + ",\"n\":1e999}",
      "{" + result + ",\"n\":-1e999}",
      "{" + result + ",\"n\":" + std::string(310, '9') + "}",
      "{" + result + ",\"n\":-" + std::string(310, '9') + "}",
      "{" + result + ",\"n\":" + std::string(300, '9') + "}",
      "{" + result + ",\"n\":1.7976931348623157e308}",
      "{" + result + ",\"n\":1.7976931348623159e308}",
      "{" + result + ",\"n\":1e-999}",
      "{" + result + ",\"n\":-0.000001e-400}",
      "{" + result + ",\"n\":18446744073709551616}",
      "{" + result + ",\"n\":-9223372036854775809}",
      "{" + result + ",\"n\":1E+2,\"m\":-0.0e-0}",
      "{" + result + ",\"n\":1" + std::string(320, '0') + "e-300}",
      "{" + result + ",\"n\":-1" + std::string(320, '0') + ".5e-13}",
      "{" + result + ",\"n\":1" + std::string(400, '0') + "e-92}",
      "{" + result + ",\"n\":1" + std::string(400, '0') + "e-91}",
      "{" + result + ",\"n\":17976931348623157" + std::string(292, '0') + "}",
      "{" + result + ",\"n\":[0e400,-0E+0999,0.0e309,0.1e309,0.01e310,1e309,0.2e309]}",
  };
  for (const std::string& line : lines) EXPECT_TRUE(judged_alike(line)) << line;
}

}  // namespace
}  // namespace speech
