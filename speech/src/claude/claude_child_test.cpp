#include "claude/claude_child.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "test_support/temp_folder.h"
#include "test_support/thread_wakes.h"
#include "test_support/wait_until.h"

namespace speech {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
    std::string line = c.result;
    auto text = result_text(std::get<ClaudeResult>(read_result_line(line)));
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

ClaudeResult result_of(std::string text) { return ClaudeResult{std::move(text), false}; }

// A child owes one result per message written to it: the queue holds no more
// than that, keeps the text only of the answers that are read, and a result
// nobody asked for turns the child into a failure that nothing else outranks.
TEST(ClaudeChild, TheQueueHoldsOnlyWhatTheChildOwes) {
  using Delivery = ResultQueue::Delivery;
  auto popped = [](ResultQueue& queue) -> std::string {
    auto item = queue.try_pop();
    if (auto* result = std::get_if<ClaudeResult>(&item)) return "result '" + result->text + "'";
    if (std::holds_alternative<ResultQueue::Surplus>(item)) return "surplus";
    if (std::holds_alternative<ResultQueue::Ended>(item)) return "ended";
    if (auto* unreadable = std::get_if<ResultQueue::Unreadable>(&item)) return "unreadable: " + unreadable->text;
    return "empty";
  };

  ResultQueue queue;
  queue.expect(ResultUse::Read);
  queue.expect(ResultUse::Drop);
  EXPECT_EQ(queue.deliver(result_of("the answer")), Delivery::Taken);
  EXPECT_EQ(queue.deliver(result_of(std::string(1 << 20, 'c'))), Delivery::Taken);
  EXPECT_EQ(popped(queue), "result 'the answer'");
  EXPECT_EQ(popped(queue), "result ''");  // only its arrival counts
  EXPECT_EQ(popped(queue), "empty");
  queue.end();
  EXPECT_EQ(popped(queue), "ended");

  ResultQueue cancelled;
  cancelled.expect(ResultUse::Read);
  cancelled.expect(ResultUse::Read);
  EXPECT_EQ(cancelled.deliver(result_of("came before the cancel")), Delivery::Taken);
  cancelled.drop_texts();
  EXPECT_EQ(cancelled.deliver(result_of("came after it")), Delivery::Taken);
  EXPECT_EQ(popped(cancelled), "result ''");
  EXPECT_EQ(popped(cancelled), "result ''");

  ResultQueue surplus;
  surplus.expect(ResultUse::Read);
  EXPECT_EQ(surplus.deliver(result_of("owed")), Delivery::Taken);
  EXPECT_EQ(surplus.deliver(result_of("never asked for")), Delivery::Surplus);
  surplus.expect(ResultUse::Read);
  surplus.end();
  EXPECT_EQ(popped(surplus), "surplus");  // the owed one that came is not handed out either
  EXPECT_EQ(popped(surplus), "surplus");

  ResultQueue unasked;
  EXPECT_EQ(unasked.deliver(result_of("at start")), Delivery::Surplus);
  EXPECT_EQ(popped(unasked), "surplus");

  // A result that cannot be read ends the output when it is owed, after the
  // results that came before it, and is one too many when it is not.
  ResultQueue unreadable;
  unreadable.expect(ResultUse::Drop);
  unreadable.expect(ResultUse::Read);
  EXPECT_EQ(unreadable.deliver(result_of("")), Delivery::Taken);
  EXPECT_EQ(unreadable.deliver_unreadable("too deep"), Delivery::Taken);
  EXPECT_EQ(popped(unreadable), "result ''");
  EXPECT_EQ(popped(unreadable), "unreadable: too deep");
  ResultQueue unreadable_unasked;
  EXPECT_EQ(unreadable_unasked.deliver_unreadable("too deep"), Delivery::Surplus);
  EXPECT_EQ(popped(unreadable_unasked), "surplus");

  ResultQueue left;
  left.expect(ResultUse::Read);
  left.drop_receiver();
  EXPECT_EQ(left.deliver(result_of("nobody reads it")), Delivery::ReceiverGone);
}

// The receiver sleeps until a result comes or its question is called off.
TEST(ClaudeChild, AWaitForAResultEndsAtOnceWhenCancelled) {
  ResultQueue queue;
  queue.expect(ResultUse::Read);
  auto cancel = CancelToken::make();
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    auto item = queue.pop(60s, cancel.get());
    EXPECT_TRUE(std::holds_alternative<ResultQueue::Empty>(item));
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  auto start = std::chrono::steady_clock::now();
  cancel->cancel();
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The children's reader threads ("speech-claude-out", as the system keeps the name).
std::vector<pid_t> reader_threads() {
  std::vector<pid_t> found;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "speech-claude-o")
      found.push_back(std::stoi(task.path().filename().string()));
  }
  return found;
}

// Their wakes so far; nothing once any of them has ended, which is no sleep.
std::optional<long> wakes_of(const std::vector<pid_t>& threads) {
  long wakes = 0;
  for (pid_t thread : threads) {
    auto switches = test_support::voluntary_context_switches(thread);
    if (!switches) return std::nullopt;
    wakes += *switches;
  }
  return wakes;
}

// A child that closes its output and lives on, ignoring the end of its input:
// its reader thread, and a stop that gives it time to end, sleep until it
// ends, and it is reaped as soon as it does.
TEST(ClaudeChild, AChildThatLivesOnIsWaitedForAsleep) {
  test_support::TempFolder folder("claude-child");
  const fs::path program = folder / "quiet-claude";
  test_support::write_text(program, "#!/bin/sh\necho $$ > \"$0.pid\"\nexec >&-\nexec sleep 120\n");
  fs::permissions(program, fs::perms::owner_all);
  const auto others = reader_threads();
  auto child = start_claude_process(ClaudeSettings::make(program.string(), folder.path().string()), "prompt");
  ASSERT_TRUE(child) << child.error().message();
  auto ended = read_result(**child, nullptr, ClaudeClock::now() + 60s);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text, "its output ended");
  std::vector<pid_t> waiting;
  for (pid_t thread : reader_threads())
    if (std::ranges::find(others, thread) == others.end()) waiting.push_back(thread);
  ASSERT_EQ(waiting.size(), 1u);

  std::atomic<pid_t> stopper_id{0};
  std::thread stopper([&] {
    stopper_id = test_support::this_thread_id();
    stop_child(std::move(*child), 60s);
  });
  ASSERT_TRUE(test_support::wait_until([&] { return stopper_id.load() != 0; }));
  waiting.push_back(stopper_id);
  std::this_thread::sleep_for(50ms);  // the stop is under way
  auto before = wakes_of(waiting);
  std::this_thread::sleep_for(400ms);
  auto after = wakes_of(waiting);
  ASSERT_TRUE(before && after) << "a thread waiting for the child has ended";
  EXPECT_LT(*after - *before, 5) << "a thread waiting for the child woke while it ran";

  const auto pid = std::stoi(test_support::read_text(folder / "quiet-claude.pid"));
  const fs::path entry = fs::path("/proc") / std::to_string(pid);
  EXPECT_TRUE(fs::exists(entry));
  auto killed = ClaudeClock::now();
  ::kill(pid, SIGKILL);
  stopper.join();
  EXPECT_LT(ClaudeClock::now() - killed, 30s);
  EXPECT_FALSE(fs::exists(entry));  // a zombie keeps its entry until it is reaped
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
