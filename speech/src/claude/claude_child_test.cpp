#include "claude/claude_child.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace speech {
namespace {

TEST(ClaudeChild, ArgumentsAreTheSixteenInOrder) {
  EXPECT_EQ(
      claude_arguments("sonnet", "Line one.\nLine \"two\"."),
      (std::vector<std::string>{"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                                "--model", "sonnet", "--no-session-persistence", "--tools", "", "--strict-mcp-config",
                                "--setting-sources", "", "--system-prompt", "Line one.\nLine \"two\"."}));
}

TEST(ClaudeChild, EnvironmentDropsClaudeCodeVariablesThenSetsTheSettings) {
  ClaudeSettings settings = ClaudeSettings::make("claude", "/tmp");
  settings.env = {{"CLAUDE_CODE_ENTRYPOINT", "set again"}, {"HOME", "/elsewhere"}, {"NEW", "a=b"}, {"NEW", "last"}};
  auto env = claude_environment({"HOME=/home/me", "CLAUDECODE=1", "CLAUDECODEX=kept", "CLAUDE_CODE_SSE_PORT=5",
                                 "CLAUDE_CODE_ENTRYPOINT=cli", "CLAUDE_CONFIG_DIR=/c", "PATH=/bin"},
                                settings);
  EXPECT_EQ(env, (std::vector<std::string>{"CLAUDECODEX=kept", "CLAUDE_CONFIG_DIR=/c", "PATH=/bin",
                                           "CLAUDE_CODE_ENTRYPOINT=set again", "HOME=/elsewhere", "NEW=last"}));
}

TEST(ClaudeChild, ResultTextTrimsAndTurnsErrorsIntoFailures) {
  const std::string long_text(500, 'x');
  struct Case {
    std::string result;
    std::expected<std::string, std::string> expected;
  };
  const Case cases[] = {
      {R"({"type":"result","result":"  fixed text \n","is_error":false})", "fixed text"},
      {R"({"type":"result","is_error":"true","result":"kept"})", "kept"},
      {R"({"type":"result","result":5})", ""},
      {R"({"type":"result"})", ""},
      {R"({"type":"result","is_error":true,"result":"  "})", std::unexpected("Claude Code answered with an error")},
      {R"({"type":"result","is_error":true,"result":")" + long_text + "\"}", std::unexpected(std::string(200, 'x'))},
      {R"({"type":"result","is_error":true,"result":")" + std::string(300, 'e') + "\xc3\xa9\"}",
       std::unexpected(std::string(200, 'e'))},
  };
  for (const auto& c : cases) {
    auto text = result_text(common::json::read(c.result).value());
    if (c.expected) {
      ASSERT_TRUE(text) << c.result;
      EXPECT_EQ(*text, *c.expected);
    } else {
      ASSERT_FALSE(text) << c.result;
      EXPECT_EQ(text.error().kind, ClaudeIoError::Kind::Failed);
      EXPECT_EQ(text.error().text, c.expected.error());
    }
  }
}

// A child that writes more results than it owes cannot fill memory: its reader
// waits for room, and lets go once the receiver has gone.
TEST(ClaudeChild, TheQueueHoldsAFewResultsAndMakesTheReaderWait) {
  using namespace std::chrono_literals;
  LineQueue queue;
  common::json::Value result{{"type", "result"}};
  for (std::size_t i = 0; i < LineQueue::kCapacity; ++i) ASSERT_TRUE(queue.push(result, 20));
  std::atomic<int> pushed{0};
  std::thread reader([&] {
    while (queue.push(result, 20)) ++pushed;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pushed.load(), 0);  // full: the reader waits
  EXPECT_TRUE(std::holds_alternative<common::json::Value>(queue.try_pop()));
  while (pushed.load() < 1) std::this_thread::sleep_for(1ms);  // one taken, one more let in
  queue.drop_receiver();
  reader.join();
  EXPECT_EQ(pushed.load(), 1);

  LineQueue bytes;
  ASSERT_TRUE(bytes.push(result, LineQueue::kByteCapacity + 1));  // an empty queue takes any value
  std::thread big([&] { EXPECT_TRUE(bytes.push(result, 1)); });
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(std::holds_alternative<common::json::Value>(bytes.try_pop()));
  big.join();
}

TEST(ClaudeSettings, KeysAreEqualExactlyForEqualSettings) {
  auto base = ClaudeSettings::make("claude", "/w");
  EXPECT_EQ(claude_key(base), R"("claude"|[]|"/w"|"haiku")");
  auto with_env = base;
  with_env.env = {{"A", "1"}, {"B", "x\"y"}};
  EXPECT_EQ(claude_key(with_env), R"("claude"|[("A", "1"), ("B", "x\"y")]|"/w"|"haiku")");
  auto swapped = with_env;
  std::swap(swapped.env[0], swapped.env[1]);
  EXPECT_NE(claude_key(swapped), claude_key(with_env));
  // Separators inside texts cannot make two settings collide.
  EXPECT_NE(claude_key(ClaudeSettings::make("a|[]|b", "c")), claude_key(ClaudeSettings::make("a", "b|[]|c")));
  EXPECT_NE(claude_key(ClaudeSettings::make("a\"", "b")), claude_key(ClaudeSettings::make("a", "\"b")));
}

}  // namespace
}  // namespace speech
